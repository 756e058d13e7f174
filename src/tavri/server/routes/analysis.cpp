#include "tavri/server/routes/analysis.h"

#include <string>

#include "tavri/server/analysis/report.h"
#include "tavri/server/routes/route_util.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server::routes {

namespace {

Response analysis(const AppState& app, const Request& req) {
    const std::string id = req.param("id");
    // Copy under the read lock, build outside it: the report walks every
    // event several times and must not hold up ingestion meanwhile.
    auto snapshot = app.sessions->read(id, [](const SessionRecord& s) { return s; });
    if (!snapshot) return session_not_found(id);
    return Response::json(analysis::build_analysis(*snapshot, app.env->now()));
}

}  // namespace

std::vector<Route> analysis_routes() { return {{"GET", "/api/v1/sessions/{id}/analysis", analysis}}; }

}  // namespace tavri::server::routes
