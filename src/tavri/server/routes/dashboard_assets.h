// The dashboard's script, its modules (/js/<name>.js) and style sheet,
// served from the embedded files.
#pragma once

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

Response serve_css(const AppState& app, const Request& req);
Response serve_js(const AppState& app, const Request& req);
Response serve_module(const AppState& app, const Request& req);

}  // namespace tavri::server::routes
