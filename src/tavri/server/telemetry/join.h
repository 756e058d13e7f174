// Joining what the agent's own telemetry, its hooks and its transcripts say
// about one session.
//
// Telemetry: each OTLP log record or data point names its session
// (`session.id`, the same id the hooks and the transcript use). Records of
// a session the server does not know yet create it, as a first hook would.
//   - api_request becomes a request record (model, tokens, cost_usd,
//     duration_ms, ttft_ms, prompt.id, time); api_error a failed one;
//     api_retries_exhausted marks the failure final;
//   - tool_decision and tool_result are kept by tool_use_id, which the
//     hook's own tool call also carries (see note_hook);
//   - records with an agent_id add to that subagent's totals;
//   - claude_code.cost.usage and claude_code.token.usage data points add up
//     per session (delta points summed, cumulative series by latest value).
// A record delivered twice (an exporter retrying) counts once.
//
// Hooks: note_hook records the tool_use_id of each tool call and the
// subagents' starts, stops and tool calls. Transcripts: note_retried_errors
// adds the retried API errors the agent's transcript reports (telemetry only
// reports the attempt that finally fails).
//
// API trouble: a rate limit (429), an overload (529) and exhausted retries
// each raise a "resource_exhaustion" finding, once per session and kind:
// the model API is a resource the agent has run out of for the moment; the
// agent is waiting on it, not misbehaving. waiting_on_api tells the stall
// judgement that a silent agent is waiting on a retry.
//
// Locks: ingest_logs and ingest_metrics take the store's write lock per
// session for at most kApplyChunk records at a time, never across the
// decoding; the note_* functions and waiting_on_api run under a lock their
// caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/store.h"
#include "tavri/server/telemetry/otlp.h"

namespace tavri::server::telemetry {

// Records of one session applied under one hold of the write lock.
inline constexpr std::size_t kApplyChunk = 64;
// New sessions one export may create; records naming further unknown
// sessions are refused (a partial success).
inline constexpr std::size_t kMaxNewSessionsPerExport = 64;
// Records one export may carry (Claude Code batches 512 at most); the rest
// are refused.
inline constexpr std::size_t kMaxRecordsPerExport = 8192;
// Longest session id accepted from telemetry.
inline constexpr std::size_t kMaxSessionIdBytes = 256;
// How long after a retried error's announced retry the agent still counts
// as waiting on the API.
inline constexpr std::chrono::seconds kRetryGrace{60};

// An owning copy of the parts of one log record telemetry uses.
struct TelemetryEvent {
    enum class Kind { ApiRequest, ApiError, RetriesExhausted, ToolDecision, ToolResult, SubagentCompleted, Other };
    Kind kind = Kind::Other;
    std::string session_id;
    Timestamp time{};
    std::string key;  // identity of the record (name, sequence, time)
    std::string model, prompt_id, agent_id, agent_type;
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
    double cost_usd = 0;
    std::optional<std::uint64_t> duration_ms, ttft_ms, status_code, attempt;
    std::string message;
    std::string tool_use_id, tool_name, decision, source, error_type;
    std::optional<bool> success;
};

// The event a log record carries, or nothing when it names no session (or
// a session id that is empty, too long, not UTF-8 or holds control
// characters). `now` stands in for a
// record without a time.
std::optional<TelemetryEvent> event_from_record(const LogRecordView& rec, Timestamp now);

// Applies one event to its session (the caller holds the write lock).
void apply_event(SessionState& s, const TelemetryEvent& e);

// A cost or token data point of one session.
struct MetricPoint {
    std::string session_id;
    bool cost = false;       // claude_code.cost.usage (else claude_code.token.usage)
    std::string token_type;  // "input", "output", "cacheRead", "cacheCreation"
    double value = 0;
    bool cumulative = false;
    std::string series;  // identity of a cumulative series
};
std::optional<MetricPoint> point_from_view(const DataPointView& p);
void apply_point(SessionState& s, const MetricPoint& p);

// What one export did.
struct ExportOutcome {
    std::size_t accepted = 0;  // records applied (or seen before)
    std::size_t rejected = 0;  // records refused (too many sessions or records)
    std::size_t sessions_created = 0;
};

// Applies the events of one export, in order, session by session; a
// session it creates is created at env.now().
ExportOutcome ingest_events(SessionStore& store, std::vector<TelemetryEvent> events, const Env& env);
ExportOutcome ingest_points(SessionStore& store, std::vector<MetricPoint> points, const Env& env);

// ---- hooks and transcripts ----

// Records what a hook call says of tool calls and subagents: the
// tool_use_id of PreToolUse, PostToolUse and PostToolUseFailure with the
// time of the event they became, SubagentStart and SubagentStop of an
// agent_id, and the tool calls made inside a subagent. A subagent's start
// or stop without an event time is placed at `now`.
void note_hook(SessionState& s, std::string_view hook_name, const Json& payload, std::optional<Timestamp> event_time,
               Timestamp now);

// A retried API error as the agent's transcript reports it.
struct RetriedError {
    std::string uuid;  // the transcript record's own id
    Timestamp time{};
    std::optional<std::uint64_t> status_code, attempt, retry_in_ms;
    std::string message;
};
// Adds the errors not counted before (by uuid); `agent_id` empty for the
// main agent.
void note_retried_errors(SessionState& s, const std::string& agent_id, const std::vector<RetriedError>& errors);

// True while the newest request record is a retried error whose retry is
// due no longer than kRetryGrace ago: the agent is waiting on the model
// API, and its silence is no stall.
bool waiting_on_api(const SessionRecord& s, Timestamp now);

// The subagent record of `agent_id`, created when absent (the oldest is
// dropped beyond kMaxSubagents).
SubagentRecord& subagent_of(SessionTelemetry& t, const std::string& agent_id);

}  // namespace tavri::server::telemetry
