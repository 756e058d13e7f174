// What a session becomes on the wire: spans, log records and metric points
// in the OpenTelemetry GenAI semantic conventions (1.41.0).
//
//   trace        one per session; its id derives from the session id
//   invoke_agent the root span, from the session's start to its end
//                (SessionEnd, or a stop failure), with the agent, the
//                model, the project and the session's totals
//   execute_tool one child per tool call, from PreToolUse to its
//                PostToolUse(Failure), error status on a failed call
//   chat         one child per model request the agent's own telemetry
//                reported (server/telemetry/records.h): model, tokens,
//                cost and duration from the request record
//   logs         one record per finding and per chosen intervention
//   metrics      per session, cumulative from its start: tokens, cost,
//                tool calls and errors, findings and interventions by
//                kind, and the health score
//
// Sources: a HookNote (what one ingested hook added, taken on the ingest
// path without any lock; the telemetry receiver hands over a note naming
// the session too), a SessionTotals (the session's totals, copied under
// the store's read lock) and the session's request records (copied under
// the same lock). Each kind of record has one function here.
//
// Every text that comes from the agent's work (finding descriptions,
// intervention texts, tool error messages, stop reasons) passes through
// export_text (redaction, then a length cut) before it is put in a record.
// Prompts, tool arguments and tool output are never exported.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/events.h"
#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/export/telemetry.h"

namespace tavri::server {
struct SessionState;
struct SessionRecord;
}
namespace tavri::server::telemetry {
struct ApiRequestRecord;
}

namespace tavri::server::exporting {

inline constexpr const char* kSemconvVersion = "1.41.0";
inline constexpr const char* kSchemaUrl = "https://opentelemetry.io/schemas/1.41.0";
inline constexpr const char* kScopeName = "tavri";
// Longest exported text of the agent's work, in bytes.
inline constexpr std::size_t kMaxExportedText = 512;

// The one road of agent-derived text to the wire: secrets redacted as the
// views redact them, then cut on a character boundary.
std::string export_text(std::string_view text);

// What one ingested hook contributed, as the exporter needs it. Small:
// no tool arguments, no output, no prompt.
struct HookNote {
    // Telemetry: the agent's own telemetry named the session (nothing else
    // is filled in but the id and the time).
    enum class Kind { Other, ToolStart, ToolEnd, SessionEnd, StopFailure, Telemetry };
    std::string session_id;
    Kind kind = Kind::Other;
    Timestamp time{};
    std::string tool;          // tool notes
    std::string tool_call_id;  // the hook's tool_use_id, when it has one
    bool tool_error = false;
    std::uint64_t duration_ms = 0;  // as the agent reported it
    std::string error_text;         // failed tool calls: the agent's error (exported through export_text)
    std::vector<Json> detections;   // this hook's findings ({category, confidence, description, severity})
    std::vector<Json> strategies;   // and chosen interventions ({detection, intervention, strategy})
};

// The note of one hook: `event` is what the hook was mapped to (if
// anything), `payload` the hook input, the lists what its detection run
// recorded. Its time is the event's, else `now`.
HookNote make_hook_note(const std::string& session_id, std::string_view hook_name, const Json& payload,
                        const std::optional<AgentEvent>& event, const std::vector<Json>& detections,
                        const std::vector<Json>& strategies, Timestamp now);

// The note of a session the agent's own telemetry named (its request
// records or its cost changed), at `now`.
HookNote telemetry_note(std::string session_id, Timestamp now);

// A session's totals, copied out of its record.
struct SessionTotals {
    std::string id, agent_type, preset, status;
    Timestamp created_at{};
    std::optional<Timestamp> completed_at;
    std::optional<std::string> model, stop_reason;
    std::string project;  // the project folder's name only, never its path
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read = 0, cache_write = 0;
    std::map<std::string, std::uint64_t> tool_counts, tool_errors;
    std::optional<double> health;
    double cost_usd = 0;         // as every view shows it (telemetry/cost.h)
    std::string cost_source;     // "telemetry", "transcript" or "estimate"
    std::uint64_t api_requests = 0, api_errors = 0;  // the agent's own telemetry
    bool telemetry = false;      // any telemetry arrived for the session
    std::uint64_t event_count = 0;
};

// Call under the store's read lock (copies only).
SessionTotals summarize(const SessionRecord& s);

// The OpenTelemetry provider name for a session's agent or model
// ("anthropic", "openai", ...), or nothing when unknown.
std::optional<std::string> provider_for(const SessionTotals& s);

// ---- records, one function per kind ----

// The root span, ending at `end`.
SpanData root_span(const SessionTotals& s, Timestamp end);

// Tool calls: a started call remembered until its end arrives.
struct OpenToolCall {
    std::string tool;
    Timestamp start{};
};
// The span of a finished call; `start` is the PreToolUse time when it was
// seen, else the end less the reported duration.
SpanData tool_span(std::string_view session_id, const HookNote& end, const std::optional<OpenToolCall>& start);

// A model request as a source reports it (tokens as gen_ai.usage.*).
// `request_id` names the span for good (a record delivered twice is one
// span); `agent_id` is a subagent's id, empty for the main agent.
struct ChatRequest {
    std::string session_id, request_id, model, agent_id;
    Timestamp start{}, end{};
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read = 0, cache_write = 0;
    std::optional<double> cost_usd;
    std::optional<std::uint64_t> ttft_ms, attempt;
    std::optional<std::string> error;        // the failure's text (exported through export_text)
    std::optional<std::uint64_t> error_status;  // its HTTP status, when known
};
SpanData chat_span(const ChatRequest& r, std::optional<std::string> provider);

// A request record of the agent's telemetry as a ChatRequest: it ended at
// the record's time and began duration_ms before (at that time when no
// duration was reported).
ChatRequest chat_request(const std::string& session_id, const telemetry::ApiRequestRecord& r);

// One log record per finding and per chosen intervention of a note.
std::vector<LogData> finding_logs(const HookNote& note);

// The session's metric points at `now`. Findings and interventions are
// counted by the exporter from the notes it saw (`findings` by category,
// `interventions` by strategy), starting at `counted_since`.
std::vector<MetricPoint> session_metrics(const SessionTotals& s, const std::map<std::string, std::int64_t>& findings,
                                         const std::map<std::string, std::int64_t>& interventions,
                                         Timestamp counted_since, Timestamp now);

// The resource of every request: service.name "tavri", service.version,
// host.name, and user.name when `user_name` is not empty (the Env's, when
// the settings include it).
Resource make_resource(std::string_view user_name);

Scope make_scope();

}  // namespace tavri::server::exporting
