// The session file: one JSON object per session, its members in ascending
// byte order of the key, written pretty with two-space indentation.
//
// One field list, visit_session_fields, names every stored member of a
// SessionRecord with its file key; the writer and the reader both walk it,
// so a member cannot be written and forgotten on read (or read and never
// written). Each member type has one codec in file_format.cpp that writes it
// and reads it back.
//
// Adding a stored member:
//   1. declare it in SessionSummary (shown by lists) or SessionBody (read by
//      the rules and the detail views) in session.h, with its initial value;
//   2. add one row here: f("key", r.member), or f("key", r.member, bound)
//      for a list that keeps its newest `bound` entries;
//   3. only for a type without a codec yet: add its encode/decode pair in
//      file_format.cpp (a missing one fails to compile).
// Files written before the member existed load with its initial value; a
// test (store_file_format_test.cpp) round-trips a record with every row set.
//
// Reading never fails as a whole: a missing member keeps its initial value;
// a member of the wrong kind, list elements that do not read (an event with
// a time outside the supported span), entries beyond a bound and members
// this version does not know are left out and reported in `refused`, so the
// caller can keep the file rather than rewrite it without them.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/server/store/session.h"

namespace tavri::server {

// Events a session file holds at most: every event the record holds.
inline constexpr std::size_t kPersistedEvents = kMaxEvents;

// Members of SessionSummary (always in memory).
template <class Record, class F>
void visit_summary_fields(Record& r, F&& f) {
    f("id", r.id);
    f("task", r.task);
    f("agent_type", r.agent_type);
    f("preset", r.preset);
    f("status", r.status);
    f("created_at", r.created_at);
    f("completed_at", r.completed_at);
    f("health_score", r.health_score);
    f("result", r.result);
    f("model_name", r.model_name);
    f("stop_reason", r.stop_reason);
    f("tool_counts", r.tool_counts);
    f("tool_errors", r.tool_errors);
    f("context_pressure_history", r.context_pressure_history);
    f("event_count", r.event_count);
    f("total_input_tokens", r.total_input_tokens);
    f("total_output_tokens", r.total_output_tokens);
    f("total_cache_read", r.total_cache_read);
    f("total_cache_write", r.total_cache_write);
    f("total_tool_duration_ms", r.total_tool_duration_ms);
    f("subagent_count", r.subagent_count);
    f("user_prompt_count", r.user_prompt_count);
    f("tokens_from_transcript", r.tokens_from_transcript);
    f("journal_seq", r.journal_seq);
}

// Members of SessionBody (read from the file when a view asks, for a
// session at rest).
template <class Record, class F>
void visit_body_fields(Record& r, F&& f) {
    f("events", r.events, kPersistedEvents);  // newest first in the file
    f("hook_names", r.hook_names, kMaxEvents);
    f("observations", r.observations, kMaxBatchObservations);
    f("detections", r.detections, kMaxFindings);
    f("strategy_results", r.strategy_results, kMaxFindings);
    f("interventions", r.interventions, kMaxFindings);
    f("prompt_history", r.prompt_history, kMaxPrompts);
    f("loop_reported_tools", r.loop_reported_tools);
    f("detected_categories", r.detected_categories);
    f("transcript", r.transcript);
    f("remediation", r.remediation);
}

template <class Record, class F>
void visit_session_fields(Record& r, F&& f) {
    visit_summary_fields(r, f);
    visit_body_fields(r, f);
}

// The file keys of the body's members, with the bound of each list (0: not
// a bounded list).
const std::map<std::string, std::size_t, std::less<>>& body_keys();

// Keys earlier versions wrote that this one derives instead (the lengths of
// lists it now stores whole); read as known, never written.
inline constexpr std::string_view kDerivedKeys[] = {"observations_count", "detections_count", "interventions_count"};

// The file object of a record (sorted keys).
Json session_to_file_json(const SessionRecord& r);

// Events decoded by a reader of its own (the direct session-file reader):
// the list (oldest first, at most kPersistedEvents), how many elements the
// file's array held and how many of them did not read as events.
struct DecodedEvents {
    std::deque<AgentEvent> events;
    std::size_t in_file = 0;
    std::size_t unreadable = 0;
};

// A record read back from a file object.
struct LoadedRecord {
    SessionRecord record;
    // What was left out, one short phrase each ("2 of 200 events",
    // "member tool_counts", "unknown member extra"); empty when nothing.
    std::vector<std::string> refused;
};

// Reads a file object with the loading rules: a missing id or task reads
// as empty text, a missing agent_type or preset as "solo"; a missing
// created_at as the load time; the status "cancelled" (or an unknown word)
// as pending; event_count as written (events received, which the transcript
// totals' stored events do not raise). With
// `events` the document's own events member is not read (it was taken out
// and decoded separately).
LoadedRecord session_from_file_json(const Json& doc, const DecodedEvents* events = nullptr);

// The refusals as one text for a log line ("2 of 200 events, member x").
std::string refused_text(const std::vector<std::string>& refused);

}  // namespace tavri::server
