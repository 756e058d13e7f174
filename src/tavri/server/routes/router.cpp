/*
 * Builds the shared application state and routes HTTP requests to handlers. The Router groups
 * route patterns by path shape, so one path entry holds every method registered for it. route()
 * matches the path, chooses a method (HEAD may use a plain GET), and checks the install token on
 * methods that change state. It then decodes the {name} segments into req.params, parses a JSON
 * body where the route asks for one, and calls the handler, turning exceptions into 500. The
 * request and response helpers decode query strings and build JSON, text and error answers.
 * serve_index puts the token into the dashboard page only for own-origin loads.
 */
#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "tavri/core/json_reader.h"
#include "tavri/core/json_writer.h"
#include "tavri/core/log.h"
#include "tavri/core/text.h"
#include "tavri/server/app/app.h"
#include "tavri/server/app/assets.h"
#include "tavri/server/export/exporter.h"
#include "tavri/server/app/install_token.h"
#include "tavri/server/store/json_limits.h"

namespace tavri::server {

SharedAppState make_app_state(SharedSessionStore sessions, SharedEnv env, SharedJournal journal,
                              std::string install_token) {
    // Only env is checked, because make_app_state reads it at once for the hook activity clock and
    // the exporter.
    if (!env) throw std::invalid_argument("make_app_state needs an Env");
    auto app = std::make_shared<AppState>();
    app->env = std::move(env);
    app->sessions = std::move(sessions);
    app->install_token = std::move(install_token);
    app->harness_config = std::make_shared<HarnessConfigStore>();
    app->journal = std::move(journal);
    // Built after sessions and env are moved in, since it takes them from app.
    app->exporter = std::make_shared<exporting::Exporter>(app->sessions, app->env);
    app->hook_activity = std::make_shared<HookActivity>(app->env->now());
    return app;
}

// ---- request and response values ----

namespace {

// The value of one hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty pieces are kept and the result always has at least one piece; e.g. "a//b" gives "a", "",
// "b" and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

}  // namespace

// Gives nothing for an escape cut short or not hex, or when the decoded bytes are not valid UTF-8;
// e.g. "a%2Fb" gives "a/b" while "%4" and "%zz" fail.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked after decoding, so escapes that together make broken UTF-8 are refused.
    if (text::sanitize_utf8(out) != out) return std::nullopt;
    return out;
}

// A pair without '=' gets an empty value, and for a repeated key the first pair wins because
// emplace leaves an existing key; e.g. "a=1&a=2" gives a=1.
std::map<std::string, std::string> Request::query_params() const {
    std::map<std::string, std::string> out;
    if (query.empty()) return out;
    for (std::string_view pair : split(query, '&')) {
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // A broken escape keeps its raw text rather than dropping the pair.
        std::string key = percent_decode(k, true).value_or(std::string(k));
        std::string value = percent_decode(v, true).value_or(std::string(v));
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

// The lookup is exact, so callers pass the name in lower case.
std::optional<std::string> Request::header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// A missing parameter and an empty one both read as the empty string.
std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Response Response::json(const Json& body, unsigned status) {
    Response r;
    r.status = status;
    append_json(r.body, body);  // the library's compact form, written faster
    return r;
}

Response Response::text(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::error(unsigned status, std::string_view reason) {
    return json(Json{{"error", std::string(reason)}}, status);
}

namespace {

// Whether the page is being loaded by the server's own origin: no Origin
// or the server's own (the Host the request names, which the origin policy
// has already checked), and no Sec-Fetch-Site saying another site or
// origin asked. A page on another loopback port may read the server's
// answers, so it must not find the token in them.
bool own_origin(const Request& req) {
    // A Sec-Fetch-Site naming another site refuses the load even when Origin matches.
    if (auto site = req.header("sec-fetch-site"); site && *site != "same-origin" && *site != "none") return false;
    auto origin = req.header("origin");
    if (!origin) return true;
    const std::string host = req.header("host").value_or("");
    return !host.empty() && (*origin == "http://" + host || *origin == "https://" + host);
}

}  // namespace

Response serve_index(const AppState& app, const Request& req) {
    auto page = assets::find("index.html");
    std::string html = page ? std::string(*page)
                            : std::string("<!doctype html><title>Tavri Dashboard</title><h1>Tavri Dashboard</h1>");
    // The dashboard sends the install token with every change it asks for.
    constexpr std::string_view charset = "<meta charset=\"utf-8\">";
    // Placed right after the charset tag so it lands in the head, or at the very start when the
    // page has no such tag.
    if (!app.install_token.empty() && own_origin(req)) {
        const std::string meta = fmt::format("<meta name=\"tavri-token\" content=\"{}\">", app.install_token);
        const auto at = html.find(charset);
        if (at != std::string::npos)
            html.insert(at + charset.size(), "\n  " + meta);
        else
            html.insert(0, meta);
    }
    Response res = Response::text(200, "text/html; charset=utf-8", std::move(html));
    // no-store keeps a page that may hold the token out of caches.
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
}

// ---- router ----

Router::Router(std::vector<Route> routes, Handler fallback, std::vector<StreamRoute> streams)
    : routes_(std::move(routes)), streams_(std::move(streams)), fallback_(std::move(fallback)) {
    // Entries point into routes_ and streams_, so those vectors must not change after
    // construction.
    for (const Route& r : routes_) add_path(r.pattern, {&r.method, &r, nullptr});
    for (const StreamRoute& r : streams_) add_path(r.pattern, {&r.method, nullptr, &r});
}

// Patterns that differ only in parameter names share one path entry, e.g. /x/{id} and /x/{name};
// the entry keeps the first pattern's names, and those name req.params.
void Router::add_path(const std::string& pattern, Entry entry) {
    std::vector<Segment> segs;
    std::string_view p = pattern;
    if (p.starts_with('/')) p.remove_prefix(1);
    for (std::string_view s : split(p, '/')) {
        bool param = s.size() >= 2 && s.front() == '{' && s.back() == '}';
        segs.push_back({std::string(param ? s.substr(1, s.size() - 2) : s), param});
    }
    auto same = [&](const PathEntry& e) {
        if (e.segments.size() != segs.size()) return false;
        for (std::size_t i = 0; i < segs.size(); ++i)
            if (e.segments[i].param != segs[i].param || (!segs[i].param && e.segments[i].text != segs[i].text))
                return false;
        return true;
    };
    auto it = std::find_if(paths_.begin(), paths_.end(), same);
    if (it == paths_.end()) {
        paths_.push_back({std::move(segs), {}});
        it = std::prev(paths_.end());
    }
    it->routes.push_back(entry);
}

// A parameter matches any nonempty segment. For the path a/b/c, both /a/{x}/c and /a/b/{y} match;
// they first differ at the second segment, where the literal b wins.
const Router::PathEntry* Router::match(const std::vector<std::string_view>& segs) const {
    const PathEntry* best = nullptr;
    for (const PathEntry& e : paths_) {
        if (e.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i)
            ok = e.segments[i].param ? !segs[i].empty() : e.segments[i].text == segs[i];
        if (!ok) continue;
        if (best == nullptr) {
            best = &e;
            continue;
        }
        // A literal segment beats a parameter at the first place they differ.
        for (std::size_t i = 0; i < segs.size(); ++i) {
            if (e.segments[i].param != best->segments[i].param) {
                if (!e.segments[i].param) best = &e;
                break;
            }
        }
    }
    return best;
}

Response Router::dispatch(const AppState& app, Request& req) const {
    StreamResult r = route(app, req);
    if (auto* res = std::get_if<Response>(&r)) return std::move(*res);
    // A stream route reached through plain dispatch gives no response to send, so it is refused.
    return Response::error(400, "this route needs a WebSocket or event-stream connection");
}

StreamResult Router::route(const AppState& app, Request& req) const {
    std::string_view path = req.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    const PathEntry* entry = match(split(path, '/'));
    if (entry == nullptr) return fallback_(app, req);

    const Entry* chosen = nullptr;
    for (const Entry& e : entry->routes)
        if (*e.method == req.method) chosen = &e;
    if (chosen == nullptr && req.method == "HEAD")
        for (const Entry& e : entry->routes)
            if (*e.method == "GET" && e.plain != nullptr) chosen = &e;
    if (chosen == nullptr) {
        std::string allow;
        for (const Entry& e : entry->routes) {
            if (!allow.empty()) allow += ", ";
            allow += *e.method;
            // Each method registered for the path is listed, with HEAD after a plain GET; e.g.
            // "GET, HEAD, DELETE".
            if (*e.method == "GET" && e.plain != nullptr) allow += ", HEAD";
        }
        Response res = Response::error(405, "method not allowed");
        res.headers.emplace_back("Allow", allow);
        return res;
    }
    const std::string& pattern = chosen->plain ? chosen->plain->pattern : chosen->stream->pattern;

    // Every state change carries the install token; reads need none.
    if (!app.install_token.empty() && req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" &&
        !authorization_matches(req.header("authorization").value_or(""), app.install_token)) {
        Response res = Response::error(
            401, "this request changes state: send Authorization: Bearer <token> (the token is in ~/.tavri/token)");
        res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"tavri\"");
        return res;
    }

    std::string_view rest = req.path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // The same split as in match, so segs has exactly as many pieces as the entry's segments.
    auto segs = split(rest, '/');
    req.params.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!entry->segments[i].param) continue;
        auto decoded = percent_decode(segs[i]);
        // The error names the parameter, not the raw segment.
        if (!decoded) return Response::error(400, fmt::format("invalid path segment for '{}'", entry->segments[i].text));
        req.params[entry->segments[i].text] = std::move(*decoded);
    }

    if (chosen->plain != nullptr && chosen->plain->json_body) {
        // Depth is checked before parsing, so a deeply nested body is refused before the parser
        // reads it.
        if (!json_nesting_within(req.body, kMaxJsonDepth))
            return Response::error(400, "request body is nested too deeply");
        Json body = read_json(req.body);
        if (body.is_discarded()) return Response::error(400, "request body is not valid JSON");
        req.json = std::move(body);
    }

    // A failing handler is logged with its method and pattern and answered with a 500 body that
    // carries no detail.
    try {
        if (chosen->plain != nullptr) return chosen->plain->handler(app, req);
        return chosen->stream->handler(app, req);
    } catch (const std::exception& e) {
        log::warn(fmt::format("handler for {} {} failed: {}", log::value(req.method), pattern, log::value(e.what())));
    } catch (...) {
        log::warn(fmt::format("handler for {} {} failed", log::value(req.method), pattern));
    }
    return Response::error(500, "internal error");
}

}  // namespace tavri::server
