/*
 * Decides which browser requests may reach the server and which CORS headers their answers carry.
 * The constructor turns the two comma lists into lower-case vectors. origin_allowed and
 * host_allowed check input first against those lists, then against the loopback names. refuse runs
 * its checks in a fixed order and returns the first 403. granted_origin, preflight and decorate
 * build the Access-Control headers for requests that got through.
 */
#include "tavri/server/net/origin_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace tavri::server {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_list(std::string_view list, bool strip_slash) {
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (strip_slash)
            while (item.ends_with('/')) item.remove_suffix(1);
        if (!item.empty()) out.push_back(lower(item));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// A port as a browser writes it in an origin: 1..65535, no leading zero.
bool valid_port(std::string_view s) {
    // A leading '0' refuses both "0" and "080". The five-character cap keeps stoul in range, so
    // "99999" passes the digit test but fails the comparison.
    if (s.empty() || s.size() > 5 || s.front() == '0') return false;
    if (!std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    return std::stoul(std::string(s)) <= 65535;
}

// Splits "name:port" / "[v6]:port" / "name" into name and port text.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view host) {
    // "[::1]:8080" splits into "[::1]" and "8080". Without a closing bracket the whole text is the
    // name.
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return {host, {}};
        std::string_view name = host.substr(0, close + 1);
        std::string_view rest = host.substr(close + 1);
        if (rest.starts_with(':')) return {name, rest.substr(1)};
        return {name, rest.empty() ? std::string_view() : rest};
    }
    // The last colon separates the port, so "a:b:c" gives name "a:b" and port "c".
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return {host, {}};
    return {host.substr(0, colon), host.substr(colon + 1)};
}

bool loopback_name(std::string_view name) { return name == "127.0.0.1" || name == "localhost" || name == "[::1]"; }

bool has_browser_headers(const Request& req) {
    // A request carrying neither Origin nor any sec-fetch- header counts as non-browser, and
    // refuse skips its Host check.
    if (req.headers.count("origin")) return true;
    for (const auto& [name, value] : req.headers)
        if (name.starts_with("sec-fetch-")) return true;
    return false;
}

}  // namespace

OriginPolicy::OriginPolicy(std::uint16_t port, std::string_view allowed_origins, std::string_view allowed_hosts)
    : port_(port), origins_(split_list(allowed_origins, true)), hosts_(split_list(allowed_hosts, false)) {}

OriginPolicy OriginPolicy::from_environment(std::uint16_t port, const Env& env) {
    return OriginPolicy(port, env.get("TAVRI_ALLOWED_ORIGINS").value_or(""), env.get("TAVRI_ALLOWED_HOSTS").value_or(""));
}

bool OriginPolicy::origin_allowed(std::string_view origin_in) const {
    std::string origin = lower(trim(origin_in));
    if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return true;
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme)) return false;
    const std::string_view rest = std::string_view(origin).substr(scheme.size());
    if (rest.ends_with(':')) return false;  // a colon without a port
    auto [name, port] = split_host_port(rest);
    if (!loopback_name(name)) return false;
    // An origin is scheme://host[:port] and nothing more.
    return port.empty() || valid_port(port);
}

bool OriginPolicy::host_allowed(std::string_view host_in) const {
    std::string host = lower(trim(host_in));
    auto [name, port] = split_host_port(host);
    // The list is tried with the full "name:port" and then with the bare name, so listing
    // "dash.test" admits it on any port.
    if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return true;
    if (std::find(hosts_.begin(), hosts_.end(), std::string(name)) != hosts_.end()) return true;
    if (!loopback_name(name)) return false;
    // No port means the default 80, so "localhost" matches only a server on port 80.
    if (port.empty()) return port_ == 80;
    // The port is compared as text: with port_ 8080, "8080" matches and "08080" does not.
    return port == std::to_string(port_);
}

std::optional<Response> OriginPolicy::refuse(const Request& req) const {
    // Sec-Fetch-Site is checked first, then Origin, then Host. The first failure decides the 403
    // reason.
    if (auto site = req.header("sec-fetch-site"); site && lower(trim(*site)) == "cross-site")
        return Response::error(403, "cross-site request refused");
    if (auto origin = req.header("origin"); origin && !origin_allowed(*origin))
        return Response::error(403, "origin not allowed");
    // A missing Host becomes the empty string, which matches neither list nor loopback and is
    // refused.
    if (has_browser_headers(req) && !host_allowed(req.header("host").value_or("")))
        return Response::error(403, "host not allowed");
    return std::nullopt;
}

std::optional<std::string> OriginPolicy::granted_origin(const Request& req) const {
    auto origin = req.header("origin");
    if (!origin || !origin_allowed(*origin)) return std::nullopt;
    // Returns the caller's own Origin text, trimmed but in its original case.
    return std::string(trim(*origin));
}

Response OriginPolicy::preflight(const Request& req) const {
    // The requested method and headers are echoed without checking them. When no method is asked,
    // a fixed list is sent. Browsers may cache the answer for 600 seconds.
    Response res = Response::text(204, "", "");
    res.headers.emplace_back("Access-Control-Allow-Methods",
                             req.header("access-control-request-method").value_or("GET, POST, PUT, DELETE"));
    if (auto asked = req.header("access-control-request-headers"))
        res.headers.emplace_back("Access-Control-Allow-Headers", *asked);
    res.headers.emplace_back("Access-Control-Max-Age", "600");
    return res;
}

void OriginPolicy::decorate(const Request& req, Response& res) const {
    if (auto origin = granted_origin(req)) res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    // Vary is added even when no origin is granted, so a cache never reuses one origin's answer
    // for another.
    res.headers.emplace_back("Vary", "Origin");
}

}  // namespace tavri::server
