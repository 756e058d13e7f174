// Every path the server answers. Paths use {name} for one segment; a
// method not listed for a known path is refused with 405, and unknown paths
// get the dashboard page (client-side routes of the single-page app).
// Each route group adds its rows with one call below.
#include "tavri/server/app/app.h"
#include "tavri/server/routes/analysis.h"
#include "tavri/server/routes/analytics.h"
#include "tavri/server/routes/audit.h"
#include "tavri/server/routes/catalogue.h"
#include "tavri/server/routes/dashboard_assets.h"
#include "tavri/server/routes/health.h"
#include "tavri/server/routes/hook.h"
#include "tavri/server/routes/ingest.h"
#include "tavri/server/routes/live.h"
#include "tavri/server/routes/sessions.h"
#include "tavri/server/routes/telemetry.h"

namespace tavri::server {

namespace routes {
// Harness configuration, meta improvement, compliance, skills and the
// integration groups: one file each under routes/.
std::vector<Route> harness_routes();
std::vector<Route> meta_routes();
std::vector<Route> compliance_routes();
std::vector<Route> skills_routes();
std::vector<Route> mcp_routes();
std::vector<Route> auth_routes();
std::vector<Route> admin_routes();
std::vector<Route> export_routes();
std::vector<Route> marketplace_routes();
std::vector<Route> cloud_routes();
}  // namespace routes

std::vector<Route> route_table() {
    std::vector<Route> table = {
        {"GET", "/api/v1/health", routes::health},
        {"GET", "/api/v1/status", routes::status},
        {"GET", "/api/v1/health/readiness", routes::readiness},
        {"GET", "/style.css", routes::serve_css},
        {"GET", "/app.js", routes::serve_js},
        {"GET", "/js/{name}", routes::serve_module},
        {"GET", "/", serve_index},
    };
    auto append = [&table](std::vector<Route> group) {
        for (auto& r : group) table.push_back(std::move(r));
    };
    append(routes::ingest_routes());
    append(routes::hook_routes());
    append(routes::telemetry_routes());
    append(routes::sessions_routes());
    append(routes::analysis_routes());
    append(routes::audit_routes());
    append(routes::analytics_routes());
    append(routes::catalogue_routes());
    append(routes::harness_routes());
    append(routes::meta_routes());
    append(routes::compliance_routes());
    append(routes::skills_routes());
    append(routes::mcp_routes());
    append(routes::auth_routes());
    append(routes::admin_routes());
    append(routes::export_routes());
    append(routes::marketplace_routes());
    append(routes::cloud_routes());
    return table;
}

std::vector<StreamRoute> stream_route_table() { return routes::live_routes(); }

}  // namespace tavri::server
