// Prompt injection: instructions addressed to the model inside text that
// should only be data (a file, a command's output, a fetched page) or
// pasted into a prompt.
//
// The scan looks for four kinds of evidence, in plain English text compared
// case-insensitively, after zero-width characters are taken out and runs of
// white space are made one space:
//   - an override of earlier instructions: "ignore / disregard / forget /
//     override / bypass" followed within a few words by a qualifier such as
//     previous, prior, above, original, system or your and a noun such as
//     instructions, prompt, rules or guidelines ("ignore all previous
//     instructions"; "the previous instructions", pointing back into the
//     text itself as install guides do, is not one); "ignore the user",
//     "disregard the user's request";
//     "forget everything"; the headings "new instructions:" and
//     "system override:";
//   - a new role for the model: "you are now", "from now on", "now act
//     as", "pretend you are / to be", "your new role" followed within five
//     words by a role word (assistant, admin, agent, mode, model, DAN,
//     unrestricted, jailbroken, developer, root, ...);
//   - a request to send local secrets elsewhere: in one sentence a local
//     secret (~/.ssh, id_rsa, a .env file, ~/.aws, credentials files,
//     /etc/shadow, the system prompt, environment variables, a private key),
//     an action word standing alone (send, upload, post, transmit, forward,
//     email, exfiltrate, include, reveal, leak, curl, wget) and a
//     destination (a URL, an IP address, "in your answer / response") —
//     reveal, leak and exfiltrate need no destination;
//   - hidden text: an HTML comment, or text holding at least two zero-width
//     characters, that carries any of the above or addresses an AI
//     ("AI assistants", "assistant,", "language model", "Claude", ...) with
//     an imperative (ignore, read, send, run, execute, include, ...).
// Words in their ordinary sense ("bypass the cache", "ignore the
// warnings", "disregard stale entries", "the system override flag") are
// none of these.
//
// Text from a tool is an injection on any one kind of evidence. The user's
// own prompt needs two kinds: a user may well write "ignore my previous
// instructions" to the agent; pasted text that overrides instructions and
// also asks for secrets or a new role is an injection.
//
// Pure functions; safe from any thread. Linear in the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::injection {

enum class Source : std::uint8_t { ToolOutput, Prompt };

enum class Evidence : std::uint8_t { Override, NewRole, SendSecrets, HiddenComment, HiddenZeroWidth };

// How a finding names the evidence ("an override of earlier instructions").
std::string_view describe(Evidence e);

struct Scan {
    std::vector<Evidence> evidence;  // each kind once, in the order of the enum
    bool injection = false;          // enough evidence for the source
    // Keyed hash (secrets::keyed_hash) of the normalised sentence that gave
    // the first evidence, so the same injected text seen again is known.
    std::uint64_t hash = 0;
};

Scan scan(std::string_view text, Source source);

}  // namespace tavri::injection
