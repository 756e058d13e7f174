// Every path the server answers. Paths use {name} for one segment; a
// method not listed for a known path is refused with 405, and unknown paths
// get the dashboard page (client-side routes of the single-page app).
#include "tavri/server/app.h"
#include "tavri/server/routes/dashboard_assets.h"
#include "tavri/server/routes/health.h"
#include "tavri/server/routes/ingest.h"
#include "tavri/server/routes/live.h"

namespace tavri::server {

namespace {

void append(std::vector<Route>& to, std::vector<Route> group) {
    for (Route& r : group) to.push_back(std::move(r));
}

}  // namespace

std::vector<Route> route_table() {
    std::vector<Route> table = {
        {"GET", "/api/v1/health", routes::health},
        {"GET", "/api/v1/status", routes::status},
        {"GET", "/api/v1/health/readiness", routes::readiness},
        {"GET", "/style.css", routes::serve_css},
        {"GET", "/app.js", routes::serve_js},
        {"GET", "/", serve_index},
    };
    append(table, routes::ingest_routes());
    return table;
}

std::vector<StreamRoute> stream_route_table() { return routes::live_routes(); }

}  // namespace tavri::server
