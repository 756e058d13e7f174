// The plug-in marketplace routes. No registry is connected: searches find
// nothing, and installs, uninstalls and publications are acknowledged
// without effect.
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

// `plugin_type` is accepted but does not affect the answer.
Response search(const AppState&, const Request& req) {
    return Response::json(Json{{"plugins", Json::array()},
                               {"query", query_param(req, "q").value_or("")},
                               {"total", 0},
                               {"message", "Marketplace registry not connected"}});
}

Response get_plugin(const AppState&, const Request& req) {
    // Echoes the path name. Every lookup answers 200 with a fixed version and description and
    // error not_found.
    return Response::json(Json{
        {"name", req.param("name")}, {"version", "0.1.0"}, {"description", "Plugin detail"}, {"error", "not_found"}});
}

Response uninstall(const AppState&, const Request& req) {
    // Only echoes the path name; nothing is removed.
    return Response::json(Json{{"uninstalled", req.param("name")}, {"status", "ok"}});
}

Response list_installed(const AppState&, const Request&) {
    return Response::json(Json{{"installed", Json::array()}, {"total", 0}});
}

Response install(const AppState&, const Request& req) {
    // Echoes the name member of the JSON body as installed; nothing is stored.
    return Response::json(Json{{"installed", body_text(req, "name")}, {"status", "ok"}});
}

Response publish(const AppState&, const Request& req) {
    // Echoes the body's name with status queued; nothing else happens.
    return Response::json(Json{{"published", body_text(req, "name")}, {"status", "queued"}});
}

}  // namespace

std::vector<Route> marketplace_routes() {
    // The two POST rows ask the router for a JSON body.
    return {
        {"GET", "/api/v1/marketplace/search", search},
        {"GET", "/api/v1/marketplace/plugins/{name}", get_plugin},
        {"DELETE", "/api/v1/marketplace/plugins/{name}", uninstall},
        {"GET", "/api/v1/marketplace/installed", list_installed},
        {"POST", "/api/v1/marketplace/install", install, true},
        {"POST", "/api/v1/marketplace/publish", publish, true},
    };
}

}  // namespace tavri::server::routes
