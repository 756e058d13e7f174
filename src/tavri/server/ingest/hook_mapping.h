// From Claude Code's hook vocabulary to the harness's own.
//
// A hook script posts every hook call as a hook envelope; these functions
// read what the server needs from it: which AgentEvent a hook name and its
// payload (the raw hook input) become, which preset an agent class names,
// which model the server's environment announces, and how many tokens a
// session that never reported any probably used.
//
// All functions are pure (no locks, no I/O besides reading environment
// variables) and safe to call from any thread. Wrong JSON member types read
// as missing; no input makes them fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavri/core/events.h"
#include "tavri/core/env.h"
#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/limits.h"

namespace tavri::server {
struct SessionState;
struct SessionRecord;
struct SessionSummary;
}

namespace tavri::server::ingest {

// Placeholder task of sessions created by the event endpoint.
inline constexpr const char* kLiveTaskPlaceholder = "(live agent session)";
// Placeholder task of sessions created by the batch endpoint.
inline constexpr const char* kBatchTaskPlaceholder = "(batch)";

// Bytes of a Bash or PowerShell command kept in a tool result's summary.
inline constexpr std::size_t kCommandSummaryBytes = 100;
// Bytes of a tool's result (or error) text kept in the stored event.
inline constexpr std::size_t kResultExcerptBytes = 4096;

// `text` cut to kResultExcerptBytes on a character boundary, with a note of
// how much was left out.
std::string result_excerpt(std::string_view text);

// `text` when it fits in `max_bytes`, else its longest prefix within them
// that ends on a character boundary followed by " [... N more bytes]".
std::string cut_text(std::string_view text, std::size_t max_bytes);

// `payload` with every text longer than kMaxStoredTextBytes cut and its
// "tool_name" cut to kMaxToolNameBytes, or nothing when all of them fit.
// Runs on the screened input: credentials are taken out of the whole text
// before any of it is cut.
std::optional<Json> bounded_payload(const Json& payload);

// The event time: `timestamp_ms` (milliseconds since the Unix epoch) when
// non-zero and representable, else the current time (env.now()).
Timestamp event_time(std::uint64_t timestamp_ms, const Env& env);

// The event a hook call becomes, or nothing (a Notification without text).
// `agent_id` and `tool_name` come from the envelope; `payload` is the raw
// hook input (any JSON value); `timestamp_ms` 0 means now (env.now()).
std::optional<AgentEvent> hook_to_agent_event(std::string_view hook_name, std::string_view agent_id,
                                              std::string_view tool_name, const Json& payload,
                                              std::uint64_t timestamp_ms, const Env& env);

// The result of a PostToolUse call: a summary line chosen by the tool, an
// excerpt of the tool response's text (screening.h, tool_response_text)
// when it has any, the error flag, duration and token count. The payload
// is the screened one: it holds no credentials.
ToolResult post_tool_use_result(std::string_view tool_name, const Json& payload);

// The first of CLAUDE_MODEL, ANTHROPIC_MODEL, ANTHROPIC_DEFAULT_MODEL,
// OPENAI_MODEL, DEEPSEEK_MODEL that `env` sets to a non-empty, valid UTF-8
// value.
std::optional<std::string> detect_model_from_env(const Env& env);

// Estimated (input, output) tokens of a session from its tool calls,
// prompts, event count and context pressure readings. Reads only; the caller
// holds the store lock. Saturates instead of wrapping on absurd counters.
std::pair<std::uint64_t, std::uint64_t> estimate_tokens(const SessionRecord& session);

}  // namespace tavri::server::ingest
