// How one hook envelope changes the session it belongs to: status,
// completion, stop reason, model, counters, tool statistics and prompts.
//
// Each rule is one named function over a SessionState; the two entry points
// apply them in the order the event endpoint and the batch endpoint use.
// The caller holds the store's write lock around the whole call (none of
// these functions takes a lock, calls a plug-in or touches the disk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/events.h"
#include "tavri/core/json.h"

namespace tavri::server {
struct SessionState;
struct SessionRecord;
struct SessionSummary;
}

namespace tavri::server::ingest {

// The envelope flags that count (only JSON true sets them).
struct EnvelopeFlags {
    bool starts_session = false;
    bool stops_session = false;
};

// The event endpoint's rules, in order: start, stop (with stop reason, model
// from the variables of `env` and the token estimate), stop failure, task
// fill-in, then the rule of the hook name. `tool_name` is the envelope's.
// A session that ends gets completed_at = env.now().
void apply_event_rules(SessionState& s, const EnvelopeFlags& flags, std::string_view hook_name,
                       std::string_view tool_name, const Json& payload, const Env& env);

// The batch endpoint's rules: like the event endpoint's, but a stop only
// completes the session, a stop failure leaves the stop reason alone, and
// tool statistics use the payload's tool_name.
void apply_batch_rules(SessionState& s, const EnvelopeFlags& flags, std::string_view hook_name, const Json& payload,
                       const Env& env);

// ---- the single rules ----

// A pending session flagged as started begins running.
void start_session_rule(SessionState& s, const EnvelopeFlags& flags);
// Completes the session and records why; estimates tokens when none were
// ever reported and no transcript was ever read (event endpoint).
void stop_session_rule(SessionState& s, std::string_view hook_name, const Json& payload, const Env& env);
// Completes the session without a reason, model or estimate (batch).
void complete_session_rule(SessionState& s, Timestamp now);
// A StopFailure fails the session; with `record_reason` the stop reason
// becomes "Failed: {error}" (cleared without an error text).
void stop_failure_rule(SessionState& s, const Json& payload, bool record_reason, Timestamp now);
// The placeholder task of an auto-created session becomes the first
// non-empty prompt.
void fill_task_rule(SessionState& s, const Json& payload);
// Per hook name: model at SessionStart, pressure readings at PreCompact,
// tool statistics and token usage at PostToolUse(Failure), subagents,
// prompts. `tool` is the already resolved tool name.
void hook_counters_rule(SessionState& s, std::string_view hook_name, const std::string& tool, const Json& payload);

// The tool a tool-result envelope counts under: `envelope_tool` when
// non-empty, else payload tool_name when text, else "unknown".
std::string counted_tool(std::string_view envelope_tool, const Json& payload);

// Token totals measured elsewhere (a transcript), as read from the request.
struct TranscriptTotals {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
    std::vector<std::string> models;  // the text members of `models`, in order
};

// Adds transcript totals to an existing session when the input or output
// total is non-zero: model name (when unknown so far), the four totals (and
// marks them as measured: tokens_from_transcript; the first measured totals
// replace unmeasured ones, such as an estimate, instead of adding), and
// a TokenUsage event at `at` stored under the hook name "Transcript"
// (event_count unchanged; its agent is `agent_id`, the session's own id when
// empty).
// Returns the stored event, for the live channel, or nothing when nothing
// changed.
std::optional<AgentEvent> transcript_rule(SessionState& s, const TranscriptTotals& totals, Timestamp at,
                                          const std::string& agent_id = {});

// Appends an event to the session's list, dropping the oldest beyond the
// limit; with `hook_name` also records the name (batch and transcript),
// dropping the oldest recorded name whenever an event is dropped.
void store_event(SessionState& s, AgentEvent event, const std::string* hook_name);

}  // namespace tavri::server::ingest
