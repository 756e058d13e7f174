// The compliance routes: framework catalogue, checklists and reports.
// Selection rules and the checklists themselves live in tavri/compliance.
#include "tavri/compliance/compliance.h"
#include "tavri/server/routes/route_util.h"

#include <exception>

namespace tavri::server::routes {

namespace {

using namespace tavri::compliance;

Response list_frameworks(const AppState&, const Request&) {
    return Response::json(Json{{"frameworks", frameworks_catalogue()}});
}

// Without a framework query, checklist_named gets nullopt, and tavri/compliance decides what that
// selects.
Response get_checklist(const AppState&, const Request& req) {
    auto name = query_param(req, "framework");
    OrderedJson out = OrderedJson::array();
    for (const auto& c : checklist_named(name ? std::optional<std::string_view>(*name) : std::nullopt))
        out.push_back(to_json(c));
    // Built as OrderedJson, so each checklist entry keeps the member order that to_json gives it.
    return record_response(out);
}

// The read and generate routes share this body and differ only in the selector that turns the
// framework name into a ComplianceFramework.
Response report_response(ComplianceFramework (*select)(std::string_view), const AppState& app, const Request& req) {
    auto params = req.query_params();
    // Missing query members fall back to "EuAiAct" for the framework and "unknown" for the
    // session.
    auto framework = params.count("framework") ? params["framework"] : std::string("EuAiAct");
    auto session_id = params.count("session_id") ? params["session_id"] : std::string("unknown");
    // Any std::exception thrown by the selector, generate_report or to_json gets the same
    // "serialization failed" answer.
    try {
        return record_response(to_json(generate_report(select(framework), std::move(session_id), app.env->now())));
    } catch (const std::exception&) {
        return Response::json(Json{{"error", "serialization failed"}});
    }
}

Response get_report(const AppState& app, const Request& req) {
    return report_response(report_framework_for_read, app, req);
}

Response generate(const AppState& app, const Request& req) {
    return report_response(report_framework_for_generate, app, req);
}

}  // namespace

std::vector<Route> compliance_routes() {
    return {
        {"GET", "/api/v1/compliance/frameworks", list_frameworks},
        {"GET", "/api/v1/compliance/report", get_report},
        {"POST", "/api/v1/compliance/report", generate},  // reads the query, not the body
        {"GET", "/api/v1/compliance/checklist", get_checklist},
    };
}

}  // namespace tavri::server::routes
