// Cross-session aggregates over the session store: totals, per-session
// tokens and costs, interventions, health, and totals per project and per
// day. Cost is the one session figure of telemetry/cost.h throughout.
//
// Each handler copies a few numbers per session under one read lock and
// builds its answer after releasing it.
#include "tavri/server/routes/analytics.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "tavri/server/telemetry/cost.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server::routes {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Interventions a session holds: those its hooks' pipeline chose plus those
// of a harness run it carries.
std::uint64_t intervention_count(const SessionSummary& s) {
    return saturating_add(s.stored.interventions, s.result ? s.result->intervention_count : 0);
}

// What the aggregates read of one session.
struct Figures {
    std::string id, project, day;
    SessionStatus status = SessionStatus::Pending;
    std::uint64_t tokens = 0, tool_calls = 0, interventions = 0;
    double cost = 0;
    std::optional<double> health;
};

std::vector<Figures> figures(const AppState& app) {
    std::vector<Figures> out;
    app.sessions->for_each([&](const SessionSummary& s) {
        Figures f;
        f.id = s.id;
        f.project = s.project;
        f.day = session_time_text(s.created_at).substr(0, 10);  // YYYY-MM-DD (UTC)
        f.status = s.status;
        f.tokens = total_tokens(s);
        f.tool_calls = total_tool_calls(s);
        f.interventions = intervention_count(s);
        f.cost = telemetry::session_cost(s).usd;
        if (s.health_score) f.health = s.health_score->overall;
        out.push_back(std::move(f));
    });
    return out;
}

Response overview(const AppState& app, const Request&) {
    std::uint64_t total = 0, completed = 0, running = 0, tokens = 0, interventions = 0, scored = 0;
    double cost = 0, health_sum = 0;
    for (const Figures& f : figures(app)) {
        ++total;
        if (f.status == SessionStatus::Completed) ++completed;
        if (f.status == SessionStatus::Running) ++running;
        tokens = saturating_add(tokens, f.tokens);
        interventions = saturating_add(interventions, f.interventions);
        cost += f.cost;
        if (f.health) {
            health_sum += *f.health;
            ++scored;
        }
    }
    Json body = Json::object();
    body["total_sessions"] = total;
    body["completed"] = completed;
    body["running"] = running;
    body["total_tokens"] = tokens;
    body["total_cost"] = json_number(cost);
    // Sessions without a score yet do not pull the average either way.
    body["avg_health"] = scored == 0 ? Json(1.0) : json_number(health_sum / static_cast<double>(scored));
    body["interventions_total"] = interventions;
    return Response::json(body);
}

Response tokens(const AppState& app, const Request&) {
    Json list = Json::array();
    for (const Figures& f : figures(app))
        list.push_back(Json{{"session_id", f.id}, {"status", to_string(f.status)}, {"tokens", f.tokens}});
    return Response::json(Json{{"tokens", std::move(list)}});
}

Response costs(const AppState& app, const Request&) {
    Json list = Json::array();
    for (const Figures& f : figures(app))
        list.push_back(Json{{"session_id", f.id}, {"status", to_string(f.status)}, {"cost", json_number(f.cost)}});
    return Response::json(Json{{"costs", std::move(list)}});
}

// `total` sums every session's interventions; the list names the sessions
// that hold any, with their count.
Response interventions(const AppState& app, const Request&) {
    std::uint64_t total = 0;
    Json list = Json::array();
    for (const Figures& f : figures(app)) {
        total = saturating_add(total, f.interventions);
        if (f.interventions > 0)
            list.push_back(Json{{"count", f.interventions}, {"session_id", f.id}, {"status", to_string(f.status)}});
    }
    return Response::json(Json{{"interventions", std::move(list)}, {"total", total}});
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

struct Totals {
    std::uint64_t sessions = 0, tool_calls = 0, tokens = 0;
    double cost = 0;
    void add(const Figures& f) {
        ++sessions;
        tool_calls = saturating_add(tool_calls, f.tool_calls);
        tokens = saturating_add(tokens, f.tokens);
        cost += f.cost;
    }
    Json json(const char* key, const std::string& value) const {
        return Json{{key, value},
                    {"sessions", sessions},
                    {"tool_calls", tool_calls},
                    {"tokens", tokens},
                    {"cost_usd", json_number(cost)}};
    }
};

// Totals per project (costliest first, then by name) and per day of the
// sessions' start (oldest first). A session counts wholly on its start day.
Response projects(const AppState& app, const Request&) {
    std::map<std::string, Totals> by_project, by_day;
    for (const Figures& f : figures(app)) {
        by_project[f.project].add(f);
        by_day[f.day].add(f);
    }
    std::vector<std::pair<std::string, Totals>> ranked(by_project.begin(), by_project.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second.cost > b.second.cost; });
    Json projects = Json::array();
    for (const auto& [name, t] : ranked) projects.push_back(t.json("project", name));
    Json days = Json::array();
    for (const auto& [day, t] : by_day) days.push_back(t.json("day", day));
    return Response::json(Json{{"days", std::move(days)}, {"projects", std::move(projects)}});
}

}  // namespace

std::vector<Route> analytics_routes() {
    return {
        {"GET", "/api/v1/analytics/overview", overview},
        {"GET", "/api/v1/analytics/tokens", tokens},
        {"GET", "/api/v1/analytics/costs", costs},
        {"GET", "/api/v1/analytics/interventions", interventions},
        {"GET", "/api/v1/analytics/health", health},
        {"GET", "/api/v1/analytics/projects", projects},
    };
}

}  // namespace tavri::server::routes
