// Every path the server answers. Paths use {name} for one segment; a
// method not listed for a known path is refused with 405, and unknown paths
// get the dashboard page (client-side routes of the single-page app).
// Each route group adds its rows with one call below.
#include "tavri/server/app.h"
#include "tavri/server/routes/analysis.h"
#include "tavri/server/routes/analytics.h"
#include "tavri/server/routes/audit.h"
#include "tavri/server/routes/health.h"
#include "tavri/server/routes/ingest.h"
#include "tavri/server/routes/sessions.h"

namespace tavri::server {

std::vector<Route> route_table() {
    std::vector<Route> table = {
        {"GET", "/api/v1/health", routes::health},
        {"GET", "/api/v1/status", routes::status},
        {"GET", "/api/v1/health/readiness", routes::readiness},
    };
    auto append = [&table](std::vector<Route> group) {
        for (auto& r : group) table.push_back(std::move(r));
    };
    append(routes::ingest_routes());
    append(routes::sessions_routes());
    append(routes::analysis_routes());
    append(routes::audit_routes());
    append(routes::analytics_routes());
    return table;
}

}  // namespace tavri::server
