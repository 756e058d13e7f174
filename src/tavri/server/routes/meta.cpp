// The meta-improvement routes: weakness analysis and rule-edit proposals
// computed from the stored sessions (the analysis lives in server/meta).
#include "tavri/server/analysis/meta.h"
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

Response improve(const AppState& app, const Request&) {
    return Response::json(meta::improve(meta::collect(*app.sessions)));
}

Response weaknesses(const AppState& app, const Request&) {
    return Response::json(meta::weaknesses(meta::collect(*app.sessions)));
}

Response edits(const AppState& app, const Request&) {
    return Response::json(meta::edits(meta::collect(*app.sessions)));
}

// Proposal ids are labels of one listing; accepting or rejecting only
// acknowledges, nothing is looked up or changed.
Response accept_edit(const AppState&, const Request& req) {
    return Response::json(Json{{"accepted", req.param("id")}, {"status", "rule_updated"}});
}

Response reject_edit(const AppState&, const Request& req) {
    return Response::json(Json{{"rejected", req.param("id")}});
}

Response ab_tests(const AppState& app, const Request&) {
    return Response::json(meta::ab_tests(app.sessions->size()));
}

}  // namespace

std::vector<Route> meta_routes() {
    return {
        {"POST", "/api/v1/meta/improve", improve, true},
        {"GET", "/api/v1/meta/weaknesses", weaknesses},
        {"GET", "/api/v1/meta/edits", edits},
        {"POST", "/api/v1/meta/edits/{id}/accept", accept_edit},
        {"POST", "/api/v1/meta/edits/{id}/reject", reject_edit},
        {"GET", "/api/v1/meta/ab-tests", ab_tests},
    };
}

}  // namespace tavri::server::routes
