// The single sign-on and user routes. The server runs in local mode: no
// provider is contacted, and configuration and user changes are
// acknowledged without being stored.
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

// Returns the same fixed settings on every call; update_config stores nothing, so a PUT never
// changes what this answers.
Response get_config(const AppState&, const Request&) {
    return Response::json(Json{
        {"sso", nullptr},
        {"jit_provisioning", {{"enabled", false}, {"default_role", "viewer"}, {"allowed_domains", nullptr}}},
        {"session_duration_hours", 24},
        {"mfa_required", false},
        {"providers", {"okta", "azure_ad", "google_workspace", "custom_oidc"}},
    });
}

// Echoes the request body under "config" and reports updated true, whatever the body holds.
Response update_config(const AppState&, const Request& req) {
    return Response::json(Json{{"updated", true}, {"config", body_of(req)}});
}

// Always reports unauthenticated with no user, because no provider is contacted in local mode.
Response status(const AppState&, const Request&) {
    return Response::json(Json{
        {"authenticated", false}, {"user", nullptr}, {"message", "SSO not configured. Running in local mode."}});
}

Response list_users(const AppState&, const Request&) {
    return Response::json(Json{{"users", Json::array()}, {"total", 0}});
}

// Echoes the body's "email" member as the invited address; no user is added, so list_users stays
// empty.
Response invite_user(const AppState&, const Request& req) {
    return Response::json(Json{{"invited", body_text(req, "email")}});
}

// The address comes from the {email} path segment and is echoed back; nothing is removed.
Response remove_user(const AppState&, const Request& req) {
    return Response::json(Json{{"removed", req.param("email")}});
}

// Reports not connected on every call, with no attempt to reach a provider.
Response test_connection(const AppState&, const Request&) {
    return Response::json(Json{{"connected", false}, {"message", "SSO not configured"}});
}

}  // namespace

// The two handlers that read a body, update_config and invite_user, are the routes registered with
// the extra true member.
std::vector<Route> auth_routes() {
    return {
        {"GET", "/api/v1/auth/config", get_config},
        {"PUT", "/api/v1/auth/config", update_config, true},
        {"GET", "/api/v1/auth/status", status},
        {"GET", "/api/v1/auth/users", list_users},
        {"POST", "/api/v1/auth/users", invite_user, true},
        {"DELETE", "/api/v1/auth/users/{email}", remove_user},
        {"POST", "/api/v1/auth/test", test_connection},
    };
}

}  // namespace tavri::server::routes
