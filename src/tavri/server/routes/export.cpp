// The export and alerting routes. The "opentelemetry" target is real: its
// settings are read and changed here (kept in <home>/.tavri/export.json),
// its connection can be tried, and its delivery status is answered
// (server/export/). The other targets describe integrations the server does
// not carry out: their catalogue entries are fixed, updates are echoed and
// nothing is stored or sent.
#include <array>
#include <chrono>

#include "tavri/core/log.h"
#include "tavri/core/text.h"
#include "tavri/server/export/exporter.h"
#include "tavri/server/export/otel_config.h"
#include "tavri/server/routes/route_util.h"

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

using exporting::kOtelTarget;

constexpr auto kConnectionCheckTimeout = std::chrono::seconds(5);

Json catalogue_entry(const AppState& app, const ExportTarget& t) {
    if (std::string_view(t.target) == kOtelTarget) {
        const auto c = app.exporter->config();
        return Json{{"target", t.target},
                    {"enabled", c.enabled},
                    {"endpoint", c.endpoint},
                    {"batch_size", c.batch_size},
                    {"flush_interval_secs", c.flush_interval_secs}};
    }
    return Json{{"target", t.target},
                {"enabled", false},
                {"endpoint", ""},
                {"batch_size", t.batch_size},
                {"flush_interval_secs", t.flush_interval_secs}};
}

Response list_configs(const AppState& app, const Request&) {
    Json configs = Json::array();
    for (const auto& t : kTargets) configs.push_back(catalogue_entry(app, t));
    return Response::json(Json{{"configs", std::move(configs)}});
}

// One target's settings; for opentelemetry every member (header values
// masked) and the delivery status.
Response get_config(const AppState& app, const Request& req) {
    const std::string target = req.param("target");
    if (target == kOtelTarget) {
        Json out = exporting::config_to_json(app.exporter->config());
        out["status"] = app.exporter->status();
        return Response::json(out);
    }
    for (const auto& t : kTargets)
        if (target == t.target) return Response::json(catalogue_entry(app, t));
    return Response::json(Json{{"error", "unknown export target"}, {"target", target}});
}

// The opentelemetry settings changed by a PUT body: applied at once and
// kept for the next start.
Response update_otel(const AppState& app, const Request& req) {
    auto next = exporting::apply_config_update(app.exporter->config(), body_of(req));
    if (!next.ok()) return Response::json(Json{{"error", next.error()}, {"updated", nullptr}});
    app.exporter->configure(*next);
    Json out{{"updated", kOtelTarget}, {"config", exporting::config_to_json(*next)}};
    if (auto saved = exporting::save_config(*next, exporting::export_config_path(*app.env)); !saved.ok()) {
        log::warn("export settings not saved: " + saved.error());
        out["warning"] = "applied, but not kept for the next start: " + saved.error();
    }
    return Response::json(out);
}

// The target comes from the path (PUT .../configs/{target}) or, on the bare
// collection path, from the body's "target" member. Unknown targets are
// echoed like known ones; without any target nothing can be named as
// updated, so the answer says what is missing.
Response update_config(const AppState& app, const Request& req) {
    std::string target = req.param("target");
    if (target.empty()) target = body_text(req, "target");
    if (target.empty())
        return Response::json(Json{{"error", "export target required: PUT /api/v1/export/configs/{target} or a "
                                             "\"target\" member in the body"}});
    if (target == kOtelTarget) return update_otel(app, req);
    return Response::json(Json{{"updated", target}, {"config", body_of(req)}});
}

// For opentelemetry one real export request (with no records) to the
// endpoint: the kept settings, or those of an optional body (the Settings
// page tries its form before saving it).
Response test_connection(const AppState& app, const Request& req) {
    const std::string target = req.param("target");
    if (target != kOtelTarget)
        return Response::json(Json{{"target", target}, {"connected", false}, {"message", "API key not configured"}});
    exporting::OtelConfig c = app.exporter->config();
    if (!text::trim(req.body).empty()) {
        Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return Response::error(400, "the body is not JSON");
        if (!body.is_null()) {
            body.erase("enabled");  // trying is not turning on
            auto tried = exporting::apply_config_update(c, body);
            if (!tried.ok())
                return Response::json(Json{{"target", target}, {"connected", false}, {"message", tried.error()}});
            c = *tried;
        }
    }
    if (c.endpoint.empty())
        return Response::json(Json{{"target", target}, {"connected", false}, {"message", "no endpoint configured"}});
    const auto check = exporting::Exporter::check_endpoint(c, *app.env, kConnectionCheckTimeout);
    return Response::json(Json{{"target", target},
                               {"connected", check.connected},
                               {"message", check.message},
                               {"endpoint", c.endpoint},
                               {"status", check.status == 0 ? Json(nullptr) : Json(check.status)}});
}

Response export_status(const AppState& app, const Request&) {
    return Response::json(Json{{kOtelTarget, app.exporter->status()}});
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
        {"GET", "/api/v1/export/configs/{target}", get_config},
        {"PUT", "/api/v1/export/configs/{target}", update_config, true},
        {"GET", "/api/v1/export/status", export_status},
        {"POST", "/api/v1/export/test/{target}", test_connection},
        {"POST", "/api/v1/export/trigger", trigger_export, true},
        {"GET", "/api/v1/export/alerting", get_alert_config},
        {"PUT", "/api/v1/export/alerting", update_alert_config, true},
    };
}

}  // namespace tavri::server::routes
