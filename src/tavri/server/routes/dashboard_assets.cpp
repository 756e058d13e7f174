#include "tavri/server/routes/dashboard_assets.h"

#include <string>

#include "tavri/server/app/assets.h"

namespace tavri::server::routes {

namespace {

Response asset(const char* name, const char* content_type) {
    auto body = assets::find(name);
    return Response::text(200, content_type, body ? std::string(*body) : std::string());
}

}  // namespace

Response serve_css(const AppState&, const Request&) {
    return asset("style.css", "text/css; charset=utf-8");
}

Response serve_js(const AppState&, const Request&) {
    return asset("app.js", "application/javascript; charset=utf-8");
}

Response serve_module(const AppState& app, const Request& req) {
    const std::string name = req.param("name");
    // Only the embedded modules: a name that is not one answers the page,
    // like every other unknown path.
    if (!name.ends_with(".js") || !assets::find(name)) return serve_index(app, req);
    return asset(name.c_str(), "application/javascript; charset=utf-8");
}

}  // namespace tavri::server::routes
