// The session API. Every answer is 200 with a JSON object, "not found"
// included. Handlers copy what they answer under the store's lock and
// build the body after releasing it.
#include "tavri/server/routes/sessions.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/intervention.h"
#include "tavri/core/log.h"
#include "tavri/core/uuid.h"
#include "tavri/server/remediation/remediation.h"
#include "tavri/server/routes/journaled.h"
#include "tavri/server/analysis/session_query.h"
#include "tavri/server/routes/route_util.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server::routes {

namespace {

Response list(const AppState& app, const Request& req) {
    // Search, filters, sort or paging asked for: the list at scale
    // (session_query.h). Without them the answer is the plain list below.
    if (const auto params = req.query_params(); is_session_query(params)) {
        auto query = parse_session_query(params);
        if (auto* error = std::get_if<std::string>(&query)) return Response::json(Json{{"error", *error}}, 400);
        return Response::json(query_sessions(*app.sessions, std::get<SessionQuery>(query), app.env->now()));
    }
    // Built in id order, then stably sorted newest first, so sessions
    // created at the same instant keep one order from call to call.
    std::vector<std::pair<std::string, Json>> entries;
    app.sessions->for_each([&](const SessionSummary& s) { entries.emplace_back(s.id, session_list_entry(s)); });
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const Json& ta = a.second["created_at"];
        const Json& tb = b.second["created_at"];
        // Entries without a time text sort after all that have one.
        if (!ta.is_string() || !tb.is_string()) return ta.is_string() && !tb.is_string();
        return ta.get_ref<const std::string&>() > tb.get_ref<const std::string&>();
    });
    Json sessions = Json::array();
    for (auto& [id, entry] : entries) sessions.push_back(std::move(entry));
    Json body = Json::object();
    body["total"] = sessions.size();
    body["sessions"] = std::move(sessions);
    return Response::json(body);
}

Response create(const AppState&, const Request&) {
    return Response::json(Json{
        {"error", "Manual session creation is disabled."},
        {"message", "Sessions are created automatically when you use your AI agent."},
        {"how", "Just use Claude Code, LangGraph, CrewAI, or any agent normally."},
        {"dashboard", "Open http://127.0.0.1:3000 to see auto-detected sessions."},
    });
}

Response get(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    auto detail = app.sessions->read(id, [](const SessionRecord& s) { return session_detail(s); });
    return detail ? Response::json(*detail) : session_not_found(id);
}

}  // namespace

bool remove_session(const AppState& app, const std::string& id) {
    // The record goes first, so a save starting now no longer writes it;
    // the file goes next (after any save already under way), so the session
    // does not come back at the next start.
    const bool existed = app.sessions->remove(id);
    const bool had_file = remove_session_file(id, app.sessions->files_dir());
    return existed || had_file;
}

namespace {

Response remove(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    Journaled journal(app, {id});
    if (remove_session(app, id)) log::info(fmt::format("Session deleted session_id={}", log::value(id)));
    journal.commit(JournalKind::Delete, {});
    return Response::json(Json{{"deleted", id}});
}

// Offers an intervention to the session's queue without waiting. Nothing
// consumes that queue yet, so the offer is refused and the answer says so.
Response offer(const AppState& app, const Request& req, const char* key, Intervention iv) {
    const std::string id = req.param("id");
    auto queue = app.sessions->intervention_queue(id);
    if (!queue) return session_not_found();
    const bool accepted = *queue && (*queue)->try_send(std::move(iv));
    return Response::json(Json{{key, id}, {"status", accepted ? "ok" : "channel_full"}});
}

Response pause(const AppState& app, const Request& req) {
    return offer(app, req, "paused", iv::Pause{"user requested pause", Uuid::v4()});
}

// Also lifts an enforce block, so the agent's tool calls run again; only
// then does the answer gain "unblocked": true (otherwise it is unchanged).
Response resume(const AppState& app, const Request& req) {
    Response r = offer(app, req, "resumed", iv::Resume{});
    const std::string id = req.param("id");
    Journaled journal(app, {id});
    const bool lifted = remediation::lift_block(*app.sessions, id);
    if (lifted) journal.commit(JournalKind::Resume, {});
    if (!lifted) return r;
    log::info(fmt::format("Remediation block lifted session_id={}", log::value(id)));
    Json body = Json::parse(r.body);
    body["unblocked"] = true;
    return Response::json(body);
}

Response checkpoints(const AppState&, const Request&) {
    return Response::json(Json{{"checkpoints", Json::array()}, {"message", "Checkpoints not yet persisted to API"}});
}

}  // namespace

std::vector<Route> sessions_routes() {
    return {
        {"GET", "/api/v1/sessions", list},
        {"POST", "/api/v1/sessions", create},
        {"GET", "/api/v1/sessions/{id}", get},
        {"DELETE", "/api/v1/sessions/{id}", remove},
        {"GET", "/api/v1/sessions/{id}/checkpoints", checkpoints},
        {"POST", "/api/v1/sessions/{id}/pause", pause},
        {"POST", "/api/v1/sessions/{id}/resume", resume},
    };
}

}  // namespace tavri::server::routes
