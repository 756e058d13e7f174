#include "tavri/server/analysis/report.h"

#include <algorithm>
#include <chrono>

#include "tavri/server/telemetry/price_table.h"
#include "tavri/server/analysis/summaries.h"
#include "tavri/server/analysis/texts.h"
#include "tavri/server/analysis/timeline.h"
#include "tavri/server/views/session_json.h"
#include "tavri/server/views/session_series.h"

#include "tavri/server/telemetry/views.h"

namespace tavri::server::analysis {

namespace {

Json list_json(const std::deque<Json>& list) {
    Json out = Json::array();
    for (const Json& v : list) out.push_back(v);
    return out;
}

}  // namespace

std::int64_t duration_secs(const SessionSummary& s, Timestamp now) {
    const Timestamp end = s.completed_at.value_or(now);
    // Wall-clock times: a clock set back since the session began (or an end
    // stamped before it) gives no time rather than a negative one.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(end - s.created_at).count());
}

Json build_analysis(const SessionRecord& s, Timestamp now) {
    const std::int64_t secs = duration_secs(s, now);
    Json log = event_log(s);

    Json out = Json::object();
    out["session_id"] = s.id;
    out["task"] = s.task;
    out["agent_type"] = s.agent_type;
    out["preset"] = s.preset;
    out["status"] = to_string(s.status);
    out["duration_secs"] = secs;
    out["duration_display"] = format_duration(secs);
    out["model"] = optional_text_json(s.model_name);
    out["model_family"] = price_for_model(s.model_name).family;
    out["stop_reason"] = optional_text_json(s.stop_reason);
    out["stop_analysis"] = stop_analysis(s.status, s.stop_reason);
    out["health_verdict"] = health_verdict(s.health_score);
    out["health_score"] = health_score_json(s.health_score);
    out["token_analysis"] = token_analysis(s);
    out["tool_summary"] = tool_summary(s);
    out["context_analysis"] = context_analysis(s);
    out["session_summary"] = session_summary(s);
    out["event_count"] = log.size();
    out["event_log"] = std::move(log);
    out["hook_trace"] = hook_trace(s);
    out["tool_instances"] = tool_instances(s);
    out["prompt_instances"] = prompt_instances(s);
    out["prompt_history"] = prompt_history_json(s);
    out["detector_report"] = detector_report(s);
    out["detection_details"] = list_json(s.detections);
    out["intervention_details"] = list_json(s.interventions);
    out["strategy_details"] = list_json(s.strategy_results);
    // What the hook answers actually told the agent (remediation).
    out["remediation"] = remediation_view_json(s.remediation);
    out["observation_details"] = observation_details(s);
    // The agent's own telemetry and its subagents.
    out["telemetry"] = telemetry::telemetry_summary_json(s);
    out["api_requests"] = telemetry::api_requests_json(s);
    out["subagents"] = telemetry::subagents_json(s);
    out["recommendations"] = recommendations(s);
    // The session's history for the dashboard's charts.
    out["series"] = series_json(s);
    // Whatever a session stored, the answer shows excerpts of its texts:
    // each at most kMaxAnswerTextBytes (texts.h) and a note of the rest.
    cut_answer_texts(out);
    return out;
}

}  // namespace tavri::server::analysis
