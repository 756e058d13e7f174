// Who may talk to the dashboard server from a web browser.
//
// The server listens on loopback only, but any web page the user opens can
// make the browser send requests to it. Real clients (the hook scripts,
// curl, REST callers) send no Origin and no Sec-Fetch-* headers and are not
// affected by anything here. For browser requests:
//   - cross-origin reads are granted only to loopback origins
//     (http://127.0.0.1, http://localhost, http://[::1], any port) and to
//     the origins listed in TAVRI_ALLOWED_ORIGINS;
//   - a request whose Origin is outside that set, or that says
//     Sec-Fetch-Site: cross-site, is refused with 403 before any handler runs
//     (no forged event is ingested, no state changes);
//   - a request carrying browser headers whose Host is not a loopback name
//     with the server's port, nor listed in TAVRI_ALLOWED_HOSTS, is refused
//     with 403 (DNS rebinding: a foreign name resolving to 127.0.0.1).
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/server/app/app.h"

namespace tavri::server {

class OriginPolicy {
public:
    // `allowed_origins` and `allowed_hosts` are comma-separated lists as
    // given in the environment variables (empty: none).
    OriginPolicy(std::uint16_t port, std::string_view allowed_origins, std::string_view allowed_hosts);
    // Reads TAVRI_ALLOWED_ORIGINS and TAVRI_ALLOWED_HOSTS.
    static OriginPolicy from_environment(std::uint16_t port, const Env& env);

    // The 403 answer for a request that must not reach any handler, or
    // nothing when it may.
    std::optional<Response> refuse(const Request& req) const;
    // The origin to name in Access-Control-Allow-Origin for this request
    // (its own Origin when granted), or nothing.
    std::optional<std::string> granted_origin(const Request& req) const;
    // The answer to a CORS preflight (OPTIONS with
    // Access-Control-Request-Method) of an allowed origin.
    Response preflight(const Request& req) const;
    // Adds the cross-origin headers a response to `req` carries.
    void decorate(const Request& req, Response& res) const;

    bool origin_allowed(std::string_view origin) const;
    bool host_allowed(std::string_view host) const;

private:
    std::uint16_t port_;
    std::vector<std::string> origins_;  // lower-case, without a trailing '/'
    std::vector<std::string> hosts_;    // lower-case; "name" or "name:port"
};

}  // namespace tavri::server
