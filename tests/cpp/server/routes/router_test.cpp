// Route matching and the request-layer rejections.
#include <gtest/gtest.h>

#include <string>

#include "tavri/server/app/app.h"
#include "test_files.h"

using namespace tavri;
using namespace tavri::server;

namespace {

// Wraps a tag in a one-member JSON object {"route": tag}, so each case can tell which handler
// answered by reading that member back.
Response echo(const std::string& tag) {
    return Response::json(Json{{"route", tag}});
}

// Builds a small table with a list/create pair on one path, a {id} parameter path with two
// methods, a literal path beside a {name} parameter path, and a handler that throws. The POST
// sessions route passes true as its fourth field and dereferences r.json, so it relies on the
// router having parsed the body before the handler runs.
Router test_router() {
    std::vector<Route> routes = {
        {"GET", "/api/v1/sessions", [](const AppState&, const Request&) { return echo("list"); }},
        {"POST", "/api/v1/sessions", [](const AppState&, const Request& r) { return Response::json(*r.json); }, true},
        {"GET", "/api/v1/sessions/{id}", [](const AppState&, const Request& r) { return echo("id:" + r.param("id")); }},
        {"DELETE", "/api/v1/sessions/{id}", [](const AppState&, const Request&) { return echo("delete"); }},
        {"POST", "/api/v1/skills/compose", [](const AppState&, const Request&) { return echo("compose"); }},
        {"GET", "/api/v1/skills/{name}", [](const AppState&, const Request& r) { return echo("skill:" + r.param("name")); }},
        {"GET", "/boom", [](const AppState&, const Request&) -> Response { throw std::runtime_error("x"); }},
    };
    // The second argument answers any path that no pattern matches.
    return Router(std::move(routes), [](const AppState&, const Request&) { return echo("fallback"); });
}

// One table row: status is compared exactly, and route is either the expected tag or null, in
// which case the body must carry an "error" member instead.
struct Case {
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    const char* route;  // expected "route" member, or nullptr when none
};

}  // namespace

TEST(ServerRouter, MatchesMethodsParamsAndFallback) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    Router router = test_router();
    // The cases expect HEAD to be answered like GET, and percent escapes in a parameter to be
    // decoded (a%2Fb%20c becomes "a/b c"). A malformed escape, a truncated escape, or a decoded
    // value that is not UTF-8 gets 400. A path whose segment count fits no pattern reaches the
    // fallback rather than 405.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/sessions", "", 200, "list"},
        {"HEAD", "/api/v1/sessions", "", 200, "list"},
        {"PUT", "/api/v1/sessions", "", 405, nullptr},
        {"GET", "/api/v1/sessions/abc", "", 200, "id:abc"},
        {"GET", "/api/v1/sessions/a%2Fb%20c", "", 200, "id:a/b c"},
        {"GET", "/api/v1/sessions/caf%C3%A9", "", 200, "id:caf\xc3\xa9"},
        {"GET", "/api/v1/sessions/%zz", "", 400, nullptr},
        {"GET", "/api/v1/sessions/abc%4", "", 400, nullptr},
        {"GET", "/api/v1/sessions/%FF", "", 400, nullptr},  // not UTF-8
        {"DELETE", "/api/v1/sessions/x", "", 200, "delete"},
        {"POST", "/api/v1/sessions/x", "", 405, nullptr},
        {"GET", "/api/v1/sessions/", "", 200, "fallback"},       // empty segment is no parameter
        {"GET", "/api/v1/sessions/a/b", "", 200, "fallback"},
        {"DELETE", "/some/client/route", "", 200, "fallback"},
        {"GET", "/", "", 200, "fallback"},
        // A literal segment wins over a parameter, even when only its
        // method differs.
        {"POST", "/api/v1/skills/compose", "", 200, "compose"},
        {"GET", "/api/v1/skills/compose", "", 405, nullptr},
        {"GET", "/api/v1/skills/review", "", 200, "skill:review"},
        {"GET", "/boom", "", 500, nullptr},
    };
    for (const auto& c : cases) {
        // Labels every failure in this iteration with its method and path, since all cases share
        // one test.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request req;
        req.method = c.method;
        req.path = c.path;
        req.body = c.body;
        Response res = router.dispatch(*app, req);
        EXPECT_EQ(res.status, c.status);
        // Parsing with exceptions off yields a discarded value instead of throwing, so a non-JSON
        // body fails the is_object assertion with the raw body printed.
        Json body = Json::parse(res.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << res.body;
        if (c.route) {
            EXPECT_EQ(body.value("route", ""), c.route);
        } else {
            EXPECT_TRUE(body.contains("error")) << res.body;
        }
        // A 405 must carry a nonempty Allow header; every header pair is scanned because the
        // headers are iterated rather than looked up by key.
        if (res.status == 405) {
            bool has_allow = false;
            for (auto& [k, v] : res.headers) has_allow |= k == "Allow" && !v.empty();
            EXPECT_TRUE(has_allow);
        }
    }
}

// A literal segment wins over a parameter whichever is registered first.
TEST(ServerRouter, LiteralBeatsParameterInAnyRegistrationOrder) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    // Runs the same two routes in both orders; the swap on the second pass puts the literal first,
    // so the outcome cannot depend on table order.
    for (bool param_first : {true, false}) {
        std::vector<Route> routes = {
            {"GET", "/api/v1/skills/{name}", [](const AppState&, const Request&) { return echo("param"); }},
            {"GET", "/api/v1/skills/compose", [](const AppState&, const Request&) { return echo("literal"); }},
        };
        if (!param_first) std::swap(routes[0], routes[1]);
        Router router(std::move(routes), [](const AppState&, const Request&) { return echo("fallback"); });
        Request req;
        req.method = "GET";
        req.path = "/api/v1/skills/compose";
        // This parse throws on a non-JSON body, which fails the test instead of comparing.
        EXPECT_EQ(Json::parse(router.dispatch(*app, req).body)["route"], "literal") << param_first;
        req.path = "/api/v1/skills/review";
        EXPECT_EQ(Json::parse(router.dispatch(*app, req).body)["route"], "param") << param_first;
    }
}

// The POST sessions route echoes its parsed body, so each 200 case checks that the echo equals
// what was sent. The 400 cases are an empty body, truncated JSON, a string holding a \xff byte,
// and 1000 nested arrays.
TEST(ServerRouter, JsonRoutesRefuseBodiesThatAreNotJson) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    Router router = test_router();
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {R"({"a":1})", 200},
        {"[1,2]", 200},
        {"", 400},
        {"{not json", 400},
        {"\"\xff\"", 400},
        {std::string(1000, '[') + std::string(1000, ']'), 400},
    };
    for (const auto& [body, status] : cases) {
        SCOPED_TRACE(body.substr(0, 20));
        Request req;
        req.method = "POST";
        req.path = "/api/v1/sessions";
        req.body = body;
        Response res = router.dispatch(*app, req);
        EXPECT_EQ(res.status, status);
        if (status == 200) EXPECT_EQ(Json::parse(res.body), Json::parse(body));
    }
}

TEST(ServerRouter, QueryParametersAreDecoded) {
    Request req;
    // Expected: '+' becomes a space and escapes decode ("a+b%21" gives "a b!"). A key without '='
    // maps to an empty value, and a malformed escape is kept as written. When a key repeats, the
    // first value wins, so limit stays "10".
    req.query = "limit=10&name=a+b%21&flag&bad=%zz&limit=20";
    auto q = req.query_params();
    EXPECT_EQ(q["limit"], "10");
    EXPECT_EQ(q["name"], "a b!");
    EXPECT_EQ(q["flag"], "");
    EXPECT_EQ(q["bad"], "%zz");
}

TEST(ServerRouter, HealthRoutesAnswerTheirBodies) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    // Uses the server's real table, with serve_index as the fallback.
    Router router(route_table(), serve_index);
    auto get = [&](const char* path) {
        Request req;
        req.method = "GET";
        req.path = path;
        Response res = router.dispatch(*app, req);
        EXPECT_EQ(res.status, 200u);
        return res;
    };
    Json h1 = Json::parse(get("/api/v1/health").body);
    Json h2 = Json::parse(get("/api/v1/health").body);
    Json st = Json::parse(get("/api/v1/status").body);
    EXPECT_EQ(h1["status"], "ok");
    // Each health answer is expected to count one more request than the one before, while the
    // status answer repeats the last health count.
    EXPECT_EQ(h2["requests"].get<std::uint64_t>(), h1["requests"].get<std::uint64_t>() + 1);
    EXPECT_EQ(st["requests"], h2["requests"]);
    EXPECT_EQ(st["version"], "0.3.0");
    // The readiness body is compared as exact text, so its member order and spacing matter; the
    // fresh in-memory store holds no sessions.
    EXPECT_EQ(get("/api/v1/health/readiness").body,
              R"({"ready":true,"sessions":{"at_rest":0,"live_cap":200,"total":0},)"
              R"("storage":{"folder":"","problem":null,"writable":true},"store":"in_memory","version":"0.3.0"})");
    // An unknown path reaches serve_index, which answers 200 with the HTML page.
    Response page = get("/no/such/page");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Tavri — Agent Harness</title>"), std::string::npos);
}

// Through the server's own table: every registered route is reached with
// its method (not the dashboard fallback), another method on the same path
// is refused with 405 naming the allowed ones, and an unknown path gets the
// dashboard page.
TEST(ServerRouter, RealTableReachesEveryRouteAndRefusesOtherMethods) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    const auto table = route_table();
    ASSERT_FALSE(table.empty());
    // A second route_table() call builds the router, leaving the first copy free to iterate.
    Router router(route_table(), serve_index);
    for (const Route& route : table) {
        SCOPED_TRACE(route.method + " " + route.pattern);
        // A concrete path for the pattern: each {param} becomes "x".
        std::string path;
        // Example: "/api/v1/sessions/{id}" becomes "/api/v1/sessions/x". After find leaves i on
        // '}', the loop's ++i steps past it, so the parameter name is never copied.
        for (std::size_t i = 0; i < route.pattern.size(); ++i) {
            if (route.pattern[i] == '{') {
                path += 'x';
                i = route.pattern.find('}', i);
            } else {
                path += route.pattern[i];
            }
        }
        Request req;
        req.method = route.method;
        req.path = path;
        // A "{}" body lets routes that demand a JSON body get past that check and reach their
        // handler.
        req.body = "{}";
        Response res = router.dispatch(*app, req);
        // Only 405 is ruled out, because the placeholder x need not name anything that exists, so
        // other errors are acceptable here.
        EXPECT_NE(res.status, 405u);
        // "/" is the dashboard page itself, and a module name that is not
        // embedded ("/js/x") answers it too; every other route answers on its own.
        if (route.pattern != "/" && route.pattern != "/js/{name}")
            EXPECT_NE(res.content_type, "text/html; charset=utf-8") << "answered by the dashboard fallback";

        Request other = req;
        // The same path with PATCH must be refused with 405, and its Allow header must list the
        // method the route was registered with.
        other.method = "PATCH";  // registered on no path
        Response refused = router.dispatch(*app, other);
        EXPECT_EQ(refused.status, 405u);
        std::string allow;
        for (const auto& [k, v] : refused.headers)
            if (k == "Allow") allow = v;
        EXPECT_NE(allow.find(route.method), std::string::npos) << allow;
    }
}
