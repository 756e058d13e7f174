// How the session views show telemetry and subagents: the detail's
// `telemetry` member, the analysis's `api_requests` and `subagents` lists,
// and the telemetry of one hook tool call.
//
// Pure functions of one record (the caller holds the store's lock or has a
// copy). Agent ids are shown as null for the main agent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "tavri/core/events.h"
#include "tavri/core/json.h"
#include "tavri/server/store/store.h"

namespace tavri::server::telemetry {

// {"api_requests", "api_errors", "cost_usd", "input_tokens", "output_tokens",
// "cache_read_tokens", "cache_creation_tokens", "duration_ms_p50",
// "ttft_ms_p50"}, or null when no telemetry arrived for the session. The
// counts and sums cover every request seen; the medians (nearest rank) the
// records kept. Without api_request records the cost and tokens come from
// the cost and token metrics.
Json telemetry_summary_json(const SessionRecord& s);

// The request records kept, oldest first: {"time", "model", "input_tokens",
// "output_tokens", "cache_read_tokens", "cache_creation_tokens", "cost_usd",
// "duration_ms", "ttft_ms", "prompt_id", "error", "agent_id"}; `error` is
// null or {"status_code", "message", "attempt"}.
Json api_requests_json(const SessionRecord& s);

// One entry per subagent, by start: {"agent_id", "agent_type", "tool_calls",
// "input_tokens", "output_tokens", "cost_usd", "started_at", "stopped_at"}.
// Tokens and cost from telemetry when it reported the subagent's requests,
// else tokens from its transcript priced with the price table.
Json subagents_json(const SessionRecord& s);

// The agent id as the views show it: null for the main agent.
Json agent_id_json(std::string_view agent_id, std::string_view session_id);

// The hook tool calls of a session by the time, agent and tool of their
// PostToolUse (or PostToolUseFailure) event.
class ToolLinks {
public:
    explicit ToolLinks(const SessionRecord& s);
    // The tool_use_id of the call a ToolCallEnd event ended, or nothing.
    const std::string* tool_use_id(const ev::ToolCallEnd& end) const;
    // {"decision", "source", "success", "duration_ms", "error_type"} of a
    // call, or null when telemetry said nothing of it.
    Json telemetry_json(const std::string& tool_use_id) const;

private:
    const SessionRecord& s_;
    std::map<std::tuple<std::int64_t, std::string, std::string>, const std::string*> by_end_;
};

}  // namespace tavri::server::telemetry
