/*
 * Records the dashboard samples of a session and builds the `series` member from them.
 * record_sample stores the current health, total tokens, session cost, latest context pressure and
 * number of detections in the bounded sample deque. series_json turns each sample into an object,
 * makes a findings entry wherever the held detection count rose between consecutive samples, and
 * lists the times of ContextPressure events as compactions.
 */
#include "tavri/server/views/session_series.h"

#include <chrono>

#include "tavri/server/telemetry/cost.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server {

void record_sample(SessionState& s, Timestamp at) {
    SessionSample p;
    // Whole milliseconds, as the session file keeps them: the view is the
    // same before and after a restart.
    p.at = std::chrono::floor<std::chrono::milliseconds>(at);
    if (s.health_score) p.health = s.health_score->overall;
    p.tokens = total_tokens(s);
    p.cost_usd = telemetry::session_cost(s).usd;
    // The latest reading is scaled by 100, so 0.42 is stored as 42.
    if (!s.context_pressure_history.empty()) p.context_pct = s.context_pressure_history.back() * 100.0;
    p.findings = s.detections.size();
    if (s.samples.size() >= kMaxSamples) {
        // Keep every other sample, the newest included.
        std::deque<SessionSample> kept;
        const std::size_t n = s.samples.size();
        // Starting at (n − 1) % 2 always keeps the last index. With n = 6 indexes 1, 3 and 5 stay;
        // with n = 5 indexes 0, 2 and 4 stay.
        for (std::size_t i = (n - 1) % 2; i < n; i += 2) kept.push_back(s.samples[i]);
        s.samples = std::move(kept);
    }
    s.samples.push_back(p);
}

namespace {

Json optional_number(const std::optional<double>& v) { return v ? json_number(*v) : Json(nullptr); }

Json finding_item(const Json& d) {
    Json o = Json::object();
    for (const char* key : {"category", "severity", "description"}) {
        const Json* v = json_member(d, key);
        o[key] = v ? *v : Json(nullptr);
    }
    return o;
}

}  // namespace

Json series_json(const SessionRecord& s) {
    Json samples = Json::array();
    Json findings = Json::array();
    // The list keeps its order from the start only while it never hit its
    // bound (then nothing was dropped from its front).
    const bool in_order = s.detections.size() < kMaxFindings;
    std::uint64_t held = 0;
    for (const SessionSample& p : s.samples) {
        Json o = Json::object();
        o["at"] = session_time_text(p.at);
        o["health"] = optional_number(p.health);
        o["tokens"] = p.tokens;
        o["cost_usd"] = json_number(p.cost_usd);
        o["context_pct"] = optional_number(p.context_pct);
        o["findings"] = p.findings;
        samples.push_back(std::move(o));
        // A rise in the held count becomes one entry. Example: held 2 and a sample of 5 give count
        // 3 and items detections[2] to detections[4].
        if (p.findings > held) {
            Json items = Json::array();
            if (in_order)
                for (std::uint64_t i = held; i < p.findings && i < s.detections.size(); ++i)
                    items.push_back(finding_item(s.detections[i]));
            findings.push_back(
                Json{{"at", session_time_text(p.at)}, {"count", p.findings - held}, {"items", std::move(items)}});
        }
        // The count is updated after a fall as well, so the next rise is measured from the lower
        // value.
        held = p.findings;
    }
    Json compactions = Json::array();
    for (const AgentEvent& e : s.events)
        if (std::holds_alternative<ev::ContextPressure>(e)) compactions.push_back(session_time_text(event_timestamp(e)));
    return Json{{"samples", std::move(samples)}, {"compactions", std::move(compactions)}, {"findings", std::move(findings)}};
}


}  // namespace tavri::server
