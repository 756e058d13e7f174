#include "tavri/server/routes/live.h"

#include "tavri/server/assets.h"
#include "tavri/server/live.h"

namespace tavri::server::routes {

namespace {

Response asset(std::string_view name, std::string content_type) {
    auto body = assets::find(name);
    return Response::text(200, std::move(content_type), body ? std::string(*body) : std::string());
}

}  // namespace

Response serve_css(const AppState&, const Request&) { return asset("style.css", "text/css; charset=utf-8"); }
Response serve_js(const AppState&, const Request&) {
    return asset("app.js", "application/javascript; charset=utf-8");
}

std::vector<StreamRoute> live_routes() {
    return {
        {"GET", "/ws", [](const AppState&, const Request&) -> StreamResult { return WebSocketUpgrade{}; }},
        {"GET", "/api/v1/sessions/{id}/stream",
         [](const AppState& app, const Request& req) -> StreamResult {
             return EventStream{live::subscribe(*app.sessions, req.param("id"))};
         }},
    };
}

std::vector<Route> asset_routes() {
    return {
        {"GET", "/", serve_index},
        {"GET", "/app.js", serve_js},
        {"GET", "/style.css", serve_css},
    };
}

}  // namespace tavri::server::routes
