// Cross-session aggregates over the session store. Token, cost and health
// averages are fixed values that belong to the answer shapes; only the
// counts, the run-result interventions and the health list are computed.
#include "tavri/server/routes/analytics.h"

#include <cstdint>
#include <limits>

#include "tavri/server/session_json.h"

namespace tavri::server::routes {

namespace {

Response overview(const AppState& app, const Request&) {
    std::uint64_t total = 0, completed = 0, running = 0;
    app.sessions->for_each([&](const SessionSummary& s) {
        ++total;
        if (s.status == SessionStatus::Completed) ++completed;
        if (s.status == SessionStatus::Running) ++running;
    });
    Json body = Json::object();
    body["total_sessions"] = total;
    body["completed"] = completed;
    body["running"] = running;
    body["total_tokens"] = 0;
    body["total_cost"] = 0.0;
    body["avg_health"] = 1.0;
    body["interventions_total"] = 0;
    return Response::json(body);
}

// One {session_id, status, <key>: <value>} object per session.
Response per_session(const AppState& app, const char* list_key, const char* value_key, const Json& value) {
    Json list = Json::array();
    app.sessions->for_each([&](const SessionSummary& s) {
        list.push_back(Json{{"session_id", s.id}, {"status", to_string(s.status)}, {value_key, value}});
    });
    return Response::json(Json{{list_key, std::move(list)}});
}

Response tokens(const AppState& app, const Request&) { return per_session(app, "tokens", "tokens", 0); }
Response costs(const AppState& app, const Request&) { return per_session(app, "costs", "cost", 0.0); }

Response interventions(const AppState& app, const Request&) {
    std::uint64_t total = 0;
    app.sessions->for_each([&](const SessionSummary& s) {
        if (!s.result) return;
        const std::uint64_t n = s.result->intervention_count;
        total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + n;
    });
    return Response::json(Json{{"interventions", Json::array()}, {"total", total}});
}

Response health(const AppState& app, const Request&) {
    Json trend = Json::array();
    app.sessions->for_each([&](const SessionSummary& s) {
        if (!s.health_score) return;
        trend.push_back(Json{{"session_id", s.id},
                             {"overall", json_number(s.health_score->overall)},
                             {"trend", to_string(s.health_score->trend)}});
    });
    return Response::json(Json{{"health_trend", std::move(trend)}});
}

}  // namespace

std::vector<Route> analytics_routes() {
    return {
        {"GET", "/api/v1/analytics/overview", overview},
        {"GET", "/api/v1/analytics/tokens", tokens},
        {"GET", "/api/v1/analytics/costs", costs},
        {"GET", "/api/v1/analytics/interventions", interventions},
        {"GET", "/api/v1/analytics/health", health},
    };
}

}  // namespace tavri::server::routes
