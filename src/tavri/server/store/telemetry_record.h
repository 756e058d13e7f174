// What a session keeps of the agent's own telemetry and of its subagents:
// one record per model request (successful or failed), the telemetry of
// each tool call, the link between a hook's tool call and its tool_use_id,
// and a record per subagent that joins its hook calls, its transcript and
// its telemetry.
//
// Plain values held in SessionState (store.h) and guarded by the store's
// lock like every other member; every list is bounded (oldest dropped) and
// every running total saturates. The JSON functions write and read the
// session file's "telemetry" member (the loading rules take defaults for
// anything missing or mistyped, so files written before it load as having
// no telemetry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "tavri/core/json.h"
#include "tavri/core/time.h"

namespace tavri::server::telemetry {

// Bounds of the lists a session keeps.
inline constexpr std::size_t kMaxApiRecords = 1000;
inline constexpr std::size_t kMaxToolRecords = 1000;
inline constexpr std::size_t kMaxToolLinks = 1000;
inline constexpr std::size_t kMaxSubagents = 200;
inline constexpr std::size_t kMaxMetricSeries = 64;
// Texts taken from telemetry are cut to this many bytes (on a character
// boundary) and made valid UTF-8.
inline constexpr std::size_t kMaxTextBytes = 300;

// A failed model request.
struct ApiError {
    std::optional<std::uint64_t> status_code;  // HTTP status, when known
    std::string message;
    std::optional<std::uint64_t> attempt;  // 1 for the first try
    bool operator==(const ApiError&) const = default;
};

// One model request: an api_request (or api_error) telemetry record, or a
// retried error the agent's transcript reports.
struct ApiRequestRecord {
    Timestamp time{};
    std::string model;  // empty: unknown
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
    double cost_usd = 0;
    std::optional<std::uint64_t> duration_ms, ttft_ms;
    std::string prompt_id;  // empty: unknown
    std::string agent_id;   // empty: the main agent
    std::optional<ApiError> error;
    std::optional<std::uint64_t> retry_in_ms;  // a retried error: the wait before the next attempt
    std::string key;  // identity, so a record delivered twice counts once
    bool operator==(const ApiRequestRecord&) const = default;
};

// What telemetry says of one tool call (tool_decision and tool_result).
struct ToolTelemetry {
    std::string tool_name, agent_id;
    std::string decision, source;  // "accept" / "reject"; "config", "user_temporary", ...
    std::optional<bool> success;
    std::optional<std::uint64_t> duration_ms;
    std::string error_type;
    bool operator==(const ToolTelemetry&) const = default;
};

// A hook's tool call with its tool_use_id: the times of its PreToolUse and
// PostToolUse events, so the views can find the telemetry of an event.
struct ToolCallLink {
    std::string tool_use_id, agent_id, tool;
    std::optional<Timestamp> start, end;
    bool operator==(const ToolCallLink&) const = default;
};

// Where a subagent's transcript was last read (like the session's own
// cursor; the message ids counted are kept with the session's).
struct FileCursor {
    std::string path;
    std::uint64_t offset = 0, file_id = 0;
    bool skip_line = false;
    bool operator==(const FileCursor&) const = default;
};

struct SubagentRecord {
    std::string agent_id, agent_type;
    std::optional<Timestamp> started_at, stopped_at;
    std::uint64_t tool_calls = 0;
    // From its transcript.
    std::string model;
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
    FileCursor transcript;
    // From telemetry.
    std::uint64_t api_requests = 0, telemetry_input_tokens = 0, telemetry_output_tokens = 0;
    double cost_usd = 0;
    bool operator==(const SubagentRecord&) const = default;
};

// Running totals of the request records (never trimmed).
struct Totals {
    std::uint64_t api_requests = 0, api_errors = 0;
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
    double cost_usd = 0;
    bool operator==(const Totals&) const = default;
};

// Cost and token metrics (claude_code.cost.usage, claude_code.token.usage):
// delta points add up; a cumulative series contributes its latest value.
struct MetricTotals {
    bool cost_seen = false, tokens_seen = false;
    double cost_usd = 0;
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
    std::map<std::string, double> cumulative;  // series key -> value already counted
    bool operator==(const MetricTotals&) const = default;
};

struct SessionTelemetry {
    bool received = false;  // any OTLP record or data point named this session
    Totals totals;
    std::deque<ApiRequestRecord> requests;            // in arrival order, newest kMaxApiRecords
    std::map<std::string, ToolTelemetry> tools;       // by tool_use_id
    std::deque<std::string> tool_order;               // ids of `tools`, oldest first
    std::deque<ToolCallLink> links;                   // newest kMaxToolLinks
    std::map<std::string, SubagentRecord> subagents;  // by agent id
    MetricTotals metrics;
    std::set<std::string> reported;  // kinds of API trouble already raised as a finding
    // Keys of the request records seen (rebuilt from `requests` on load).
    std::unordered_set<std::string> seen;

    bool operator==(const SessionTelemetry& o) const {
        return received == o.received && totals == o.totals && requests == o.requests && tools == o.tools &&
               tool_order == o.tool_order && links == o.links && subagents == o.subagents && metrics == o.metrics &&
               reported == o.reported;
    }
};

// The session file's "telemetry" member, and back.
Json telemetry_to_json(const SessionTelemetry& t);
SessionTelemetry telemetry_from_json(const Json* v);

// A text from outside, valid UTF-8 and at most kMaxTextBytes long.
std::string clean_text(std::string_view s);

// "root", "unknown", the session's own id and the empty text name the main
// agent; anything else a subagent.
bool is_main_agent(std::string_view agent_id, std::string_view session_id);

}  // namespace tavri::server::telemetry
