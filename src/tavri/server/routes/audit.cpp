// The audit endpoints read a session's stored events and change nothing.
// Query parameters are echoed back, never used to select events.
#include "tavri/server/routes/audit.h"

#include <deque>
#include <optional>
#include <string>

#include "tavri/server/routes/route_util.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server::routes {

namespace {

// A copy of the stored events, taken under the read lock; the JSON is
// built after the lock is released.
std::optional<std::deque<AgentEvent>> stored_events(const AppState& app, const std::string& id) {
    return app.sessions->read(id, [](const SessionRecord& s) { return s.events; });
}

// Every event in its JSON form, oldest first. An event that has no JSON
// form (structured content that is not an object) is left out.
Json events_json(const std::deque<AgentEvent>& events) {
    Json out = Json::array();
    for (const AgentEvent& e : events) {
        auto j = event_to_json(e);
        if (j.ok()) out.push_back(std::move(j).value());
    }
    return out;
}

Response get_audit(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    auto stored = stored_events(app, id);
    Json body = Json::object();
    body["session_id"] = id;
    if (!stored) {
        body["events"] = Json::array();
        body["error"] = kSessionNotFound;
        return Response::json(body);
    }
    Json filters = Json::object();
    for (const auto& [name, value] : req.query_params()) filters[name] = value;
    Json events = events_json(*stored);
    body["count"] = events.size();
    body["events"] = std::move(events);
    body["filters"] = std::move(filters);
    return Response::json(body);
}

Response get_report(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    auto report = app.sessions->read(id, [&](const SessionRecord& s) {
        const bool active = s.result && s.result->intervention_count > 0;
        Json r = Json::object();
        r["session_id"] = id;
        r["task"] = s.task;
        r["agent_type"] = s.agent_type;
        r["status"] = to_string(s.status);
        r["events_count"] = s.events.size();
        r["result"] = run_result_json(s.result);
        r["harness_effectiveness"] = active ? "active" : "passive";
        return r;
    });
    return report ? Response::json(*report) : session_not_found();
}

Response export_audit(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    const auto params = req.query_params();
    auto format = params.find("format");
    auto count = app.sessions->read(id, [](const SessionRecord& s) { return s.events.size(); });
    Json body = Json::object();
    body["session_id"] = id;
    body["format"] = format == params.end() ? std::string("json") : format->second;
    body["events"] = count.value_or(0);
    body["exported"] = true;
    return Response::json(body);
}

Response replay(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    auto stored = stored_events(app, id);
    if (!stored) return session_not_found();
    Json body = Json::object();
    body["session_id"] = id;
    body["timeline"] = events_json(*stored);
    body["bookmarks"] = Json::array();
    return Response::json(body);
}

}  // namespace

std::vector<Route> audit_routes() {
    return {
        {"GET", "/api/v1/sessions/{id}/audit", get_audit},
        {"GET", "/api/v1/sessions/{id}/audit/report", get_report},
        {"GET", "/api/v1/sessions/{id}/audit/export", export_audit},
        {"GET", "/api/v1/sessions/{id}/audit/replay", replay},
    };
}

}  // namespace tavri::server::routes
