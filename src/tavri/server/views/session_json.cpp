/*
 * Builds the JSON shapes of a session that the list view, the detail view and the persisted files
 * share. session_head gives the members common to a SessionSummary and a SessionRecord. The list
 * entry adds totals and stored pipeline counts. The detail adds the full pipeline lists, a tokens
 * block priced by telemetry::session_cost, the transcript, the telemetry summary and the
 * remediation. Token and tool totals saturate at the uint64 maximum instead of wrapping.
 */
#include "tavri/server/views/session_json.h"

#include <limits>

#include "tavri/server/telemetry/cost.h"
#include "tavri/server/telemetry/views.h"

namespace tavri::server {

std::string session_time_text(Timestamp t) { return format_rfc3339(t, UtcSuffix::PlusZero); }

Json health_score_json(const std::optional<HealthScore>& h) {
    if (!h) return nullptr;
    // Converting from the declaration-ordered record sorts its members.
    return Json(health_to_json(*h));
}

Json run_result_json(const std::optional<HarnessRunResult>& r) {
    if (!r) return nullptr;
    return Json(run_result_to_json(*r));
}

Json optional_text_json(const std::optional<std::string>& t) {
    if (!t) return nullptr;
    return *t;
}

namespace {

std::uint64_t saturating_sum(const std::map<std::string, std::uint64_t>& counts) {
    std::uint64_t total = 0;
    for (const auto& [name, n] : counts) {
        // Checking n against max minus total before adding finds the overflow without causing it.
        // Example: total = max − 5 and n = 10 returns max.
        if (n > std::numeric_limits<std::uint64_t>::max() - total) return std::numeric_limits<std::uint64_t>::max();
        total += n;
    }
    return total;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The same check for two operands: a = max and b = 1 gives max, not 0.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Json list_json(const std::deque<Json>& list) {
    Json out = Json::array();
    // Each entry is copied into a new JSON array, in the deque's order.
    for (const Json& v : list) out.push_back(v);
    return out;
}

}  // namespace

std::uint64_t total_tool_calls(const SessionSummary& s) { return saturating_sum(s.tool_counts); }
std::uint64_t total_tool_errors(const SessionSummary& s) { return saturating_sum(s.tool_errors); }
std::uint64_t total_tokens(const SessionSummary& s) { return saturating_add(s.total_input_tokens, s.total_output_tokens); }

bool tokens_estimated(const SessionSummary& s) {
    // The figures count as measured once the transcript supplied totals, or when either cache
    // counter is nonzero.
    return !s.tokens_from_transcript && s.total_cache_read == 0 && s.total_cache_write == 0;
}

const char* token_data_source(const SessionSummary& s) {
    return tokens_estimated(s) ? "estimated (heuristic — use transcript hook for precision)" : "transcript";
}

Json cli_cost_usd_json(const SessionRecord& s) {
    // Only a numeric total_cost_usd member counts; a missing member or one of another type gives
    // null.
    if (const Json* c = json_member(s.transcript.cli_cost, "total_cost_usd"); c && c->is_number())
        return json_number(c->get<double>());
    return nullptr;
}

Json cli_model_usage_json(const SessionRecord& s) {
    if (const Json* u = json_member(s.transcript.cli_cost, "model_usage"); u && u->is_object()) return *u;
    return nullptr;
}

Json transcript_json(const SessionRecord& s) {
    // An empty path marks a session whose transcript was never read.
    if (s.transcript.path.empty()) return nullptr;
    Json out = Json::object();
    // The reader's offset is reported as the number of bytes read.
    out["bytes_read"] = s.transcript.offset;
    out["cli_cost_usd"] = cli_cost_usd_json(s);
    out["cli_model_usage"] = cli_model_usage_json(s);
    // Counts the message ids the record holds.
    out["messages_counted"] = s.transcript.message_ids.size();
    out["path"] = s.transcript.path;
    return out;
}

namespace {

// The members a list entry and the detail share (a summary or the record).
template <class Session>
Json session_head(const Session& s) {
    // The template compiles for any session type that has these members with these names.
    Json out = Json::object();
    out["id"] = s.id;
    out["task"] = s.task;
    out["agent_type"] = s.agent_type;
    out["status"] = to_string(s.status);
    out["created_at"] = session_time_text(s.created_at);
    out["completed_at"] = time_json(s.completed_at);
    out["health_score"] = health_score_json(s.health_score);
    return out;
}

}  // namespace

Json session_list_entry(const SessionSummary& s) {
    // The list entry reports the stored counts, not the lists themselves.
    Json pipeline = Json::object();
    pipeline["event_count"] = s.event_count;
    pipeline["observation_count"] = s.stored.observations;
    pipeline["detection_count"] = s.stored.detections;
    pipeline["intervention_count"] = s.stored.interventions;

    Json out = session_head(s);
    out["total_tokens"] = total_tokens(s);
    out["tool_calls"] = total_tool_calls(s);
    out["model"] = optional_text_json(s.model_name);
    out["stop_reason"] = optional_text_json(s.stop_reason);
    out["pipeline"] = std::move(pipeline);
    return out;
}

Json session_detail(const SessionRecord& s) {
    Json pipeline = Json::object();
    pipeline["observations"] = list_json(s.observations);
    pipeline["detections"] = list_json(s.detections);
    pipeline["strategy_results"] = list_json(s.strategy_results);
    pipeline["interventions"] = list_json(s.interventions);
    // These totals are the lengths of the lists held, so they equal the sizes of the arrays above.
    pipeline["total_observations"] = s.observations.size();
    pipeline["total_detections"] = s.detections.size();
    pipeline["total_interventions"] = s.interventions.size();

    Json out = session_head(s);
    out["preset"] = s.preset;
    out["result"] = run_result_json(s.result);
    out["event_count"] = s.event_count;
    out["pipeline"] = std::move(pipeline);
    // Computed once, so the cost and its source in the tokens block always come from the same
    // result.
    const telemetry::SessionCost cost = telemetry::session_cost(s);
    out["tokens"] = Json{{"cache_read_tokens", s.total_cache_read},
                         {"cache_write_tokens", s.total_cache_write},
                         {"cost_source", telemetry::to_string(cost.source)},
                         {"cost_usd", json_number(cost.usd)},
                         {"data_source", telemetry::data_source_text(s)},
                         {"input_tokens", s.total_input_tokens},
                         {"output_tokens", s.total_output_tokens},
                         {"total_tokens", total_tokens(s)}};
    out["transcript"] = transcript_json(s);
    out["telemetry"] = telemetry::telemetry_summary_json(s);
    out["remediation"] = remediation_view_json(s.remediation);
    return out;
}

Json remediation_view_json(const SessionRemediation& r) {
    Json delivered = Json::array();
    // Delivered items are listed in the order the record holds them.
    for (const auto& d : r.delivered) delivered.push_back(delivered_json(d));
    Json out = Json::object();
    out["blocked"] = block_json(r.block);
    out["delivered"] = std::move(delivered);
    out["delivered_count"] = r.delivered.size();
    return out;
}


}  // namespace tavri::server
