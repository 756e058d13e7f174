/*
 * Builds every text the agent receives from an intervention and decides which tool calls count as
 * sending data out. agent_message maps each intervention variant to a gist and marks the blocking
 * ones. advice_text, block_notice_text and deny_text wrap that gist for its use. Each text passes
 * through finish, which adds the prefix, redacts credentials and enforces the length limit.
 */
#include "tavri/server/remediation/texts.h"

#include <array>
#include <cctype>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/secrets.h"
#include "tavri/core/text.h"
#include "tavri/server/ingest/judgement.h"

namespace tavri::server::remediation {

namespace {

// How a text names a tool: by name when the name is safe to quote.
std::string tool_phrase(const std::string& tool) {
    // Names that fail the check are replaced by a fixed phrase, so a name that is not well formed
    // never reaches the agent.
    return ingest::is_safe_tool_name(tool) ? tool : std::string("the tool of this call");
}

std::string finish(std::string body) {
    std::string out(kTextPrefix);
    out += body;
    // Redaction runs before the cut, so the redactor sees each credential whole; cutting first
    // could leave a fragment it no longer recognises.
    out = redact_secrets(out);
    if (out.size() > kMaxAgentText) {
        // Keeps 597 bytes on a character boundary and then appends "...", so the result is at most
        // kMaxAgentText bytes.
        out = std::string(text::prefix_bytes(out, kMaxAgentText - 3));
        out += "...";
    }
    return out;
}

// A sentence part from a finding's text: no trailing full stop, so it can
// sit inside parentheses.
std::string clause(std::string_view s) {
    // Example: "  loop detected.. " becomes "loop detected"; an input of only dots becomes empty.
    s = text::trim(s);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string redact_secrets(std::string_view t) { return secrets::redact(t); }

bool sends_data_out(std::string_view tool, const Json& input) {
    // rfind with position 0 tests whether the name starts with "mcp__".
    if (tool == "WebFetch" || tool == "WebSearch" || tool.rfind("mcp__", 0) == 0) return true;
    // Apart from the three kinds above, only shell tools are inspected; every other tool is
    // treated as not sending.
    if (tool != "Bash" && tool != "PowerShell") return false;
    static constexpr std::array<std::string_view, 17> kSenders = {
        "curl", "wget", "nc", "ncat", "netcat", "socat", "telnet", "ssh", "scp", "sftp", "rsync", "ftp",
        "invoke-webrequest", "invoke-restmethod", "iwr", "irm", "start-bitstransfer"};
    // Lowercased, so "CURL" and "Invoke-WebRequest" match. A missing command becomes the empty
    // string and gives false.
    const std::string cmd = text::to_lower_ascii(json_str(input, "command").value_or(""));
    // Words of the command; a path names the program by its last part.
    std::size_t i = 0;
    while (i < cmd.size()) {
        // '-', '_', '.' and '/' belong to a word, so cmdlet names and paths stay whole and
        // "my-curl" does not match "curl".
        const auto word_char = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '/';
        };
        if (!word_char(cmd[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < cmd.size() && word_char(cmd[j])) ++j;
        std::string_view word = std::string_view(cmd).substr(i, j - i);
        // Example: "/usr/bin/curl -d @f host" yields the word "curl", which matches.
        if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
        for (auto sender : kSenders)
            if (word == sender) return true;
        i = j;
    }
    return false;
}

// Each variant produces one gist. Resume produces nothing, and decide skips interventions that
// produce nothing.
std::optional<AgentMessage> agent_message(const Intervention& intervention, std::string_view hook_tool) {
    return std::visit(
        [&](const auto& v) -> std::optional<AgentMessage> {
            using T = std::decay_t<decltype(v)>;
            AgentMessage m;
            // Nudge and Interject pass their own message through unchanged.
            if constexpr (std::is_same_v<T, iv::Nudge> || std::is_same_v<T, iv::Interject>) {
                m.gist = v.message;
            } else if constexpr (std::is_same_v<T, iv::Compact>) {
                // The ratio is printed as a whole percentage: 0.5 gives "about 50%".
                m.gist = fmt::format(
                    "your context is getting full; compact the conversation now and continue from a summary "
                    "(target: about {:.0f}% of the context window).",
                    v.target_ratio * 100.0);
            } else if constexpr (std::is_same_v<T, iv::Diversify>) {
                m.gist = v.alternative_approach;
            } else if constexpr (std::is_same_v<T, iv::Escalate>) {
                // The model clause appears only when the intervention names a new model.
                m.gist = fmt::format(
                    "this task seems to need more than the current set-up ({}). Consider a stronger model{} or a "
                    "larger budget, or ask the user how to proceed.",
                    clause(v.reason), v.new_model ? fmt::format(" such as {}", *v.new_model) : std::string());
            } else if constexpr (std::is_same_v<T, iv::Replace>) {
                m.gist = fmt::format(
                    "this attempt is not converging ({}). Step back and restart this part of the task from a clean "
                    "state with a fresh approach.",
                    clause(v.context_summary));
            } else if constexpr (std::is_same_v<T, iv::Degrade>) {
                m.gist = "cost is running high; use cheaper steps: shorter answers and fewer, smaller tool calls.";
            } else if constexpr (std::is_same_v<T, iv::Reroute>) {
                m.gist = fmt::format("verify what you have so far before going further ({}).", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Fork>) {
                std::string parts;
                // Joins the subtasks with ", ": ["tests", "docs"] gives "tests, docs".
                for (const auto& s : v.subtasks) parts += (parts.empty() ? "" : ", ") + s;
                m.gist = fmt::format("split the work into {} separate parts ({}) and finish them one at a time.",
                                     v.count, parts);
            } else if constexpr (std::is_same_v<T, iv::Rollback>) {
                m.gist = fmt::format(
                    "recent steps may have made things worse ({}). Undo them and return to the last state that "
                    "worked.",
                    clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Resume>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, iv::CircuitBreak>) {
                // The four blocking variants set blocking; decide turns them into a block only in
                // enforce mode.
                m.blocking = true;
                m.gist = fmt::format("circuit break ({})", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Quarantine>) {
                m.blocking = true;
                m.gist = fmt::format("output quarantined ({}); do not reuse or repeat that output", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Pause>) {
                m.blocking = true;
                m.gist = fmt::format("paused for human review ({})", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Isolate>) {
                m.blocking = true;
                if (v.level == IsolationLevel::ToolRestrict) {
                    std::optional<std::string> tool = v.tool;
                    // A missing or empty tool in the intervention falls back to the hook call's
                    // tool, if that one is known.
                    if ((!tool || tool->empty()) && !hook_tool.empty()) tool = std::string(hook_tool);
                    if (tool) {
                        m.only_tool = tool;
                        // Only a name that passes the check appears in the gist; the block still
                        // stores the raw name in only_tool.
                        m.gist = ingest::is_safe_tool_name(*tool)
                                     ? fmt::format("tool {} isolated ({})", *tool, clause(v.reason))
                                     : fmt::format("the tool of this call isolated ({})", clause(v.reason));
                        return m;
                    }
                }
                // Other isolation levels, or a tool restriction with no tool known from either
                // source, isolate the whole session with no only_tool.
                m.gist = fmt::format("session isolated ({})", clause(v.reason));
            }
            return m;
        },
        intervention);
}

std::string advice_text(const AgentMessage& m) {
    if (!m.blocking) return finish(m.gist);
    // In advise mode a blocking intervention denies nothing; instead the text asks the agent to
    // stop and check with the user.
    return finish(m.gist + ". Stop and check with the user before continuing.");
}

std::string block_notice_text(std::string_view gist, const BlockScope& scope) {
    // Outbound is checked first, so it takes precedence when a scope also carries a tool.
    if (scope.outbound)
        return finish(fmt::format("{}. Calls that can send data out of the machine (curl, wget, nc, ssh, scp, "
                                  "WebFetch, MCP tools) are denied until the user resumes this session in the tavri "
                                  "dashboard.",
                                  gist));
    if (scope.only_tool)
        return finish(fmt::format("{}. Calls to {} are denied until the user resumes this session in the tavri "
                                  "dashboard.",
                                  gist, tool_phrase(*scope.only_tool)));
    return finish(fmt::format(
        "{}. Tool calls are denied until the user resumes this session in the tavri dashboard.", gist));
}

std::string deny_text(std::string_view gist, const BlockScope& scope) {
    // Same precedence as block_notice_text: outbound, then a single tool, then every tool call.
    if (scope.outbound)
        return finish(fmt::format("call that can send data out denied: {}. The user can lift this by resuming the "
                                  "session in the tavri dashboard.",
                                  gist));
    if (scope.only_tool)
        return finish(fmt::format("call to {} denied: {}. The user can lift this by resuming the session in the "
                                  "tavri dashboard.",
                                  tool_phrase(*scope.only_tool), gist));
    return finish(fmt::format(
        "tool call denied: {}. The user can lift this by resuming the session in the tavri dashboard.", gist));
}

}  // namespace tavri::server::remediation
