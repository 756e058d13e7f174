// Live updates and the dashboard's static files.
//
// GET /ws upgrades to a WebSocket that follows one session's events;
// GET /api/v1/sessions/{id}/stream answers a server-sent-events stream of
// them (an unknown id gives an empty stream). GET /, /app.js and
// /style.css serve the embedded dashboard files.
#pragma once

#include <vector>

#include "tavri/server/app.h"

namespace tavri::server::routes {

std::vector<StreamRoute> live_routes();
std::vector<Route> asset_routes();

Response serve_css(const AppState&, const Request&);
Response serve_js(const AppState&, const Request&);

}  // namespace tavri::server::routes
