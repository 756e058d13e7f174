// The administration routes: API keys (the one piece of state, kept in the
// application state's key table) and usage quotas (fixed; updates are
// acknowledged without being stored).
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tavri/server/routes/name_check.h"
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

Response list_keys(const AppState& app, const Request&) {
    auto keys = app.api_keys->list();
    std::size_t total = keys.size();
    return Response::json(Json{{"keys", std::move(keys)}, {"total", total}});
}

// Bounds of the key table and of what a key record holds. Refused (400)
// rather than cut: a key's name is what its holder types.
constexpr std::size_t kMaxApiKeys = 100;
constexpr std::size_t kMaxApiKeyNameBytes = 200;
constexpr std::size_t kMaxApiKeyScopes = 32;
constexpr std::size_t kMaxApiKeyScopeBytes = 64;

// 400 naming the first bound a new key's name or scopes break.
std::optional<Response> refused_key(const std::string& name, const std::vector<std::string>& scopes) {
    if (auto fault = name_fault(name, kMaxApiKeyNameBytes)) return Response::error(400, "the key's name " + *fault);
    if (scopes.size() > kMaxApiKeyScopes)
        return Response::error(400, fmt::format("a key holds at most {} scopes", kMaxApiKeyScopes));
    for (const std::string& scope : scopes)
        if (auto fault = name_fault(scope, kMaxApiKeyScopeBytes)) return Response::error(400, "a scope " + *fault);
    return std::nullopt;
}

Response create_key(const AppState& app, const Request& req) {
    std::string name = body_text(req, "name", "default");
    std::vector<std::string> scopes = body_texts(req, "scopes");
    if (auto refused = refused_key(name, scopes)) return *refused;
    // Creations take turns, so the count checked is the count added to.
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (app.api_keys->size() >= kMaxApiKeys)
        return Response::error(
            400, fmt::format("there are already {} keys, the most this server keeps: revoke one first", kMaxApiKeys));
    Json record = app.api_keys->create(std::move(name), std::move(scopes), app.env->now());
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
