/*
 * Builds the streaming routes. Each route first takes a connection ticket from app.live_limits and
 * answers 503 with Retry-After once a limit is reached. Granted tickets go into the LiveTickets of
 * the returned WebSocketUpgrade or EventStream. The per-session stream also takes a follow ticket
 * for its id, and the server-wide feed must also obtain a source from subscribe_session_feed,
 * which can refuse on its own limit.
 */
#include "tavri/server/routes/live.h"

#include "tavri/server/app/live.h"
#include "tavri/server/analysis/session_feed.h"

namespace tavri::server::routes {

namespace {

Response too_many(std::string_view what) {
    // Every refusal here is a 503 whose Retry-After asks the client to wait 5 seconds.
    Response res = Response::error(503, what);
    res.headers.emplace_back("Retry-After", "5");
    return res;
}

}  // namespace

std::vector<StreamRoute> live_routes() {
    return {
        {"GET", "/ws",
         [](const AppState& app, const Request&) -> StreamResult {
             // The session is named later, in the first message; only the
             // connection is counted now.
             auto ticket = app.live_limits->connection();
             if (!ticket) return too_many("too many live connections");
             return WebSocketUpgrade{LiveTickets{std::move(ticket), {}}};
         }},
        {"GET", "/api/v1/sessions/{id}/stream",
         [](const AppState& app, const Request& req) -> StreamResult {
             const std::string id = req.param("id");
             auto connection = app.live_limits->connection();
             if (!connection) return too_many("too many live connections");
             // The per-id subscriber limit is checked only after a connection ticket was granted.
             auto follow = app.live_limits->follow(id);
             if (!follow) return too_many("too many subscribers for this session");
             return EventStream{live::subscribe(*app.sessions, id), nullptr,
                                LiveTickets{std::move(connection), std::move(follow)}};
         }},
        // Every session's changes (session_feed.h).
        {"GET", "/api/v1/stream",
         [](const AppState& app, const Request&) -> StreamResult {
             auto connection = app.live_limits->connection();
             if (!connection) return too_many("too many live connections");
             auto source = subscribe_session_feed(app.sessions, app.env);
             if (!source) return too_many("too many open session feeds");
             // The Receiver is default-built: this stream's data comes from the feed source
             // instead.
             return EventStream{LiveChannel::Receiver(), std::move(source), LiveTickets{std::move(connection), {}}};
         }},
    };
}

}  // namespace tavri::server::routes
