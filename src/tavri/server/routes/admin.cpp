// The administration routes: API keys (the one piece of state, kept in the
// application state's key table) and usage quotas (fixed; updates are
// acknowledged without being stored).
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

Response list_keys(const AppState& app, const Request&) {
    auto keys = app.api_keys->list();
    std::size_t total = keys.size();
    return Response::json(Json{{"keys", std::move(keys)}, {"total", total}});
}

Response create_key(const AppState& app, const Request& req) {
    Json record = app.api_keys->create(body_text(req, "name", "default"), body_texts(req, "scopes"));
    return Response::json(Json{{"key", std::move(record)}, {"created", true}});
}

// Unknown keys are not an error: the answer names the id either way.
Response revoke_key(const AppState& app, const Request& req) {
    std::string id = req.param("id");
    app.api_keys->revoke(id);
    return Response::json(Json{{"revoked", id}});
}

Response get_quotas(const AppState&, const Request&) {
    return Response::json(Json{{"quotas",
                                {
                                    {{"type", "sessions_per_day"}, {"limit", 100}, {"current", 0},
                                     {"is_hard_limit", false}},
                                    {{"type", "tokens_per_month"}, {"limit", 10000000}, {"current", 0},
                                     {"is_hard_limit", true}},
                                    {{"type", "cost_per_month"}, {"limit", 500.0}, {"current", 0.0},
                                     {"is_hard_limit", true}},
                                }}});
}

Response update_quotas(const AppState&, const Request& req) {
    return Response::json(Json{{"updated", true}, {"quotas", body_of(req)}});
}

}  // namespace

std::vector<Route> admin_routes() {
    return {
        {"GET", "/api/v1/admin/keys", list_keys},
        {"POST", "/api/v1/admin/keys", create_key, true},
        {"DELETE", "/api/v1/admin/keys/{id}", revoke_key},
        {"GET", "/api/v1/admin/quotas", get_quotas},
        {"PUT", "/api/v1/admin/quotas", update_quotas, true},
    };
}

}  // namespace tavri::server::routes
