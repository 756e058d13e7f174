// The JSON shapes of a session that the session views and the persisted
// files share: times, health score, run result, the list entry and the
// detail.
//
// All functions are pure: they read the record they are given and build a
// new value. Callers hold the store's lock only while they call the shape
// builders (a few microseconds) or copy a record by assignment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavri/core/health.h"
#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/store.h"

namespace tavri::server {

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9
// fraction digits, as every server-built time text (time_json in
// core/json.h gives the same as a JSON value, null for an absent time).
std::string session_time_text(Timestamp t);

// The HealthScore object (sorted keys; absent dimensions null), or null.
Json health_score_json(const std::optional<HealthScore>& h);
// The HarnessRunResult object (sorted keys), or null.
Json run_result_json(const std::optional<HarnessRunResult>& r);
// Text or null.
Json optional_text_json(const std::optional<std::string>& t);

// Sum of all per-tool call counts (saturating, so a hand-edited file cannot
// wrap it around).
std::uint64_t total_tool_calls(const SessionSummary& s);
std::uint64_t total_tool_errors(const SessionSummary& s);
// Input plus output tokens (saturating).
std::uint64_t total_tokens(const SessionSummary& s);

// True while the token figures are not measured: no transcript totals were
// ever added and both cache counters are 0 (a heuristic estimate or hook
// figures only).
bool tokens_estimated(const SessionSummary& s);
// "transcript", or the estimated text, by tokens_estimated.
const char* token_data_source(const SessionSummary& s);

// The CLI's own latest cost figure read from the transcript, or null.
Json cli_cost_usd_json(const SessionRecord& s);
// The CLI's per-model usage object (as the CLI wrote it), or null.
Json cli_model_usage_json(const SessionRecord& s);
// What the transcript reader has read for this session, or null when no
// transcript was ever read: {"bytes_read", "cli_cost_usd",
// "cli_model_usage", "messages_counted", "path"}.
Json transcript_json(const SessionRecord& s);

// One entry of GET /api/v1/sessions.
Json session_list_entry(const SessionSummary& s);
// The body of GET /api/v1/sessions/{id}; besides the record's shape it
// carries `tokens` (the four totals, their sum, `data_source`, and the
// session's cost with its source, telemetry/cost.h), `transcript`
// (transcript_json) and `telemetry` (telemetry/views.h).
Json session_detail(const SessionRecord& s);

// The session's remediation as the views show it: {"blocked" (the active
// block or null), "delivered" (oldest first), "delivered_count"}.
Json remediation_view_json(const SessionRemediation& r);

}  // namespace tavri::server
