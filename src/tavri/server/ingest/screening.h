// The first thing ingestion does with a hook input: look at its text, and
// take every credential out of it before anything is kept.
//
// screen_payload walks every string of the payload (the raw hook input).
// Each credential found (core/secrets.h) is replaced by
// "[redacted:<type>]" and reported as a sighting with the part of the input
// it was in; text from a prompt or from a tool that brings outside data in
// (not the agent's own edits) is also scanned for prompt injection
// (core/injection.h). Ingestion then uses only the screened payload: the
// session's task, prompts, stored events, stop reason, the live stream, the
// session file, every view and every hook answer are built from it, so no
// credential the table knows is stored, logged, streamed, shown or sent.
//
// Work is bounded: a hook input's strings are scanned up to kScanBudget
// bytes in all; a string longer than kShortText that would pass the budget
// is cut there (what is not scanned is not kept either). Strings up to
// kShortText bytes (ids, paths, names) are always scanned whole.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/injection.h"
#include "tavri/core/json.h"
#include "tavri/core/secrets.h"

namespace tavri::server::ingest {

inline constexpr std::size_t kScanBudget = 256 * 1024;
inline constexpr std::size_t kShortText = 4 * 1024;

// The part of a hook input something was seen in.
enum class Place : std::uint8_t { Prompt, ToolInput, ToolOutput, Other };

struct SecretSighting {
    const secrets::SecretKind* kind = nullptr;
    std::uint64_t hash = 0;
    Place place = Place::Other;
};

struct InjectionSighting {
    std::vector<injection::Evidence> evidence;
    std::uint64_t hash = 0;
    Place place = Place::Other;
};

struct Screened {
    // The payload with every credential redacted and over-long text cut;
    // only filled when that changed anything (otherwise use the original).
    std::optional<Json> payload;
    std::vector<SecretSighting> secrets;  // in the order found, repeats included
    std::optional<InjectionSighting> injection;
};

Screened screen_payload(std::string_view hook_name, std::string_view tool_name, const Json& payload);

// The text of a tool's response: Bash stdout and stderr, Read file
// content, Grep matches or file names, Glob file names, WebFetch result,
// the text blocks of MCP and subagent results, a plain string as it is;
// any other shape as its JSON text.
std::string tool_response_text(const Json& response);

// Whether a tool brings outside data into the conversation (everything but
// the agent's own edits and bookkeeping).
bool brings_data_in(std::string_view tool_name);

}  // namespace tavri::server::ingest
