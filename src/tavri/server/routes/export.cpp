// The export and alerting routes. They describe integrations the server
// does not carry out yet: the catalogues are fixed, updates are echoed and
// nothing is stored or sent.
#include "tavri/server/routes/route_util.h"

#include <array>

namespace tavri::server::routes {

namespace {

struct ExportTarget {
    const char* target;
    int batch_size;
    int flush_interval_secs;
};

constexpr std::array<ExportTarget, 10> kTargets{{
    {"langfuse", 100, 30},
    {"wandb", 100, 30},
    {"opentelemetry", 100, 30},
    {"pagerduty", 1, 5},
    {"opsgenie", 1, 5},
    {"splunk", 100, 30},
    {"elasticsearch", 100, 30},
    {"datadog", 100, 30},
    {"slack", 1, 5},
    {"discord", 1, 5},
}};

Response list_configs(const AppState&, const Request&) {
    Json configs = Json::array();
    for (const auto& t : kTargets) {
        configs.push_back(Json{{"target", t.target},
                               {"enabled", false},
                               {"endpoint", ""},
                               {"batch_size", t.batch_size},
                               {"flush_interval_secs", t.flush_interval_secs}});
    }
    return Response::json(Json{{"configs", std::move(configs)}});
}

// The target comes from the path (PUT .../configs/{target}) or, on the bare
// collection path, from the body's "target" member. Unknown targets are
// echoed like known ones; without any target nothing can be named as
// updated, so the answer says what is missing.
Response update_config(const AppState&, const Request& req) {
    std::string target = req.param("target");
    if (target.empty()) target = body_text(req, "target");
    if (target.empty())
        return Response::json(Json{{"error", "export target required: PUT /api/v1/export/configs/{target} or a "
                                             "\"target\" member in the body"}});
    return Response::json(Json{{"updated", target}, {"config", body_of(req)}});
}

Response test_connection(const AppState&, const Request& req) {
    return Response::json(
        Json{{"target", req.param("target")}, {"connected", false}, {"message", "API key not configured"}});
}

Response trigger_export(const AppState&, const Request& req) {
    return Response::json(Json{{"exported", body_text(req, "session_id")}, {"status", "queued"}});
}

Response get_alert_config(const AppState&, const Request&) {
    return Response::json(Json{{"pagerduty", {{"routing_key", ""}, {"enabled", false}}},
                               {"opsgenie", {{"routing_key", ""}, {"enabled", false}}}});
}

Response update_alert_config(const AppState&, const Request& req) {
    return Response::json(Json{{"updated", true}, {"alert_config", body_of(req)}});
}

}  // namespace

std::vector<Route> export_routes() {
    return {
        {"GET", "/api/v1/export/configs", list_configs},
        {"PUT", "/api/v1/export/configs", update_config, true},
        {"PUT", "/api/v1/export/configs/{target}", update_config, true},
        {"POST", "/api/v1/export/test/{target}", test_connection},
        {"POST", "/api/v1/export/trigger", trigger_export, true},
        {"GET", "/api/v1/export/alerting", get_alert_config},
        {"PUT", "/api/v1/export/alerting", update_alert_config, true},
    };
}

}  // namespace tavri::server::routes
