#include "tavri/server/routes/live.h"

#include "tavri/server/live.h"

namespace tavri::server::routes {

std::vector<StreamRoute> live_routes() {
    return {
        {"GET", "/ws", [](const AppState&, const Request&) -> StreamResult { return WebSocketUpgrade{}; }},
        {"GET", "/api/v1/sessions/{id}/stream",
         [](const AppState& app, const Request& req) -> StreamResult {
             return EventStream{live::subscribe(*app.sessions, req.param("id"))};
         }},
    };
}

}  // namespace tavri::server::routes
