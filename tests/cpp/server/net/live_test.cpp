// The live endpoints' rules without sockets: stream routes in the router,
// the WebSocket command reading, lag reporting, and the origin policy.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tavri/server/app/app.h"
#include "tavri/server/app/live.h"
#include "tavri/server/net/origin_policy.h"
#include "test_files.h"

using namespace tavri;
using namespace tavri::server;

namespace {

AgentEvent started(int n) { return ev::Started{"a", "task " + std::to_string(n), now_utc()}; }

Json parse(const std::string& s) { return Json::parse(s); }

}  // namespace

TEST(ServerLive, StreamRoutesSitBesidePlainRoutes) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    std::vector<Route> plain = {
        {"GET", "/api/v1/sessions/{id}", [](const AppState&, const Request&) { return Response::json(Json{{"r", "detail"}}); }},
    };
    std::vector<StreamRoute> streams = {
        {"GET", "/ws", [](const AppState&, const Request&) -> StreamResult { return WebSocketUpgrade{}; }},
        {"GET", "/api/v1/sessions/{id}/stream",
         [](const AppState& a, const Request& r) -> StreamResult {
             return EventStream{live::subscribe(*a.sessions, r.param("id"))};
         }},
    };
    Router router(std::move(plain), [](const AppState&, const Request&) { return Response::json(Json{{"r", "fallback"}}); },
                  std::move(streams));

    auto run = [&](const char* method, const char* path) {
        Request req;
        req.method = method;
        req.path = path;
        return router.route(*app, req);
    };
    EXPECT_TRUE(std::holds_alternative<WebSocketUpgrade>(run("GET", "/ws")));
    EXPECT_TRUE(std::holds_alternative<EventStream>(run("GET", "/api/v1/sessions/x/stream")));
    EXPECT_EQ(std::get<Response>(run("GET", "/api/v1/sessions/x")).body, R"({"r":"detail"})");
    // Wrong methods on a stream path: 405 naming GET only.
    auto wrong = std::get<Response>(run("POST", "/ws"));
    EXPECT_EQ(wrong.status, 405u);
    ASSERT_EQ(wrong.headers.size(), 1u);
    EXPECT_EQ(wrong.headers[0].second, "GET");
    EXPECT_EQ(std::get<Response>(run("HEAD", "/ws")).status, 405u);
    // A malformed id never reaches the handler.
    EXPECT_EQ(std::get<Response>(run("GET", "/api/v1/sessions/%zz/stream")).status, 400u);
    // The plain entry point refuses stream routes instead of dropping them.
    Request req;
    req.method = "GET";
    req.path = "/ws";
    EXPECT_EQ(router.dispatch(*app, req).status, 400u);
}

TEST(ServerLive, UnknownSessionGivesAClosedStreamKnownOneLiveEvents) {
    auto store = new_store();
    store->insert(SessionState::create("s", "t", "solo", "solo", now_utc()));
    bool found = true;
    auto gone = live::subscribe(*store, "nope", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(live::next_message(gone).kind, live::Next::Closed);

    auto rx = live::subscribe(*store, "s", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(live::next_message(rx).kind, live::Next::Empty);
    store->write("s", [](SessionState& s) { s.live.send(started(1)); });
    auto next = live::next_message(rx);
    ASSERT_EQ(next.kind, live::Next::Send);
    EXPECT_EQ(parse(next.text)["type"], "started");
    EXPECT_EQ(parse(next.text)["task"], "task 1");
    // Removing the session ends the stream.
    store->remove("s");
    EXPECT_EQ(live::next_message(rx).kind, live::Next::Closed);
}

TEST(ServerLive, ThreeHundredUnreadEventsGiveLagged44AsTheLastMessage) {
    auto store = new_store();
    store->insert(SessionState::create("s", "t", "solo", "solo", now_utc()));
    auto behind = live::subscribe(*store, "s");
    auto level = live::subscribe(*store, "s");
    store->write("s", [](SessionState& s) {
        for (int i = 0; i < 256; ++i) s.live.send(started(i));
    });
    // Exactly the ring's capacity unread: nothing lost yet.
    EXPECT_FALSE(behind.lapped());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(live::next_message(level).kind, live::Next::Send);
    store->write("s", [](SessionState& s) {
        for (int i = 256; i < 300; ++i) s.live.send(started(i));
    });
    EXPECT_TRUE(behind.lapped());
    EXPECT_FALSE(level.lapped());

    auto first = live::next_message(behind);
    ASSERT_EQ(first.kind, live::Next::Lagged);
    EXPECT_EQ(first.text, R"({"event":"lagged","skipped":44})");
    // The one that kept up goes on with event 256.
    auto m = live::next_message(level);
    ASSERT_EQ(m.kind, live::Next::Send);
    EXPECT_EQ(parse(m.text)["task"], "task 256");
}

TEST(ServerLiveLimits, ConnectionsAndFollowersAreCountedAndGivenBack) {
    static std::size_t fds = 0;  // the descriptor limit the test pretends
    LiveLimits limits(4, 2, [] { return fds; });
    struct Step {
        std::size_t descriptors;
        std::size_t cap;
    };
    // Unknown limit: the count alone; a low limit keeps kReservedDescriptors back.
    for (auto [descriptors, cap] : std::vector<Step>{{0, 4}, {1024, 4}, {kReservedDescriptors + 3, 3},
                                                    {kReservedDescriptors, 0}, {5, 0}}) {
        fds = descriptors;
        EXPECT_EQ(limits.connection_cap(), cap) << descriptors;
    }
    fds = 0;
    std::vector<LiveLimits::Ticket> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(limits.connection());
        ASSERT_TRUE(held.back());
    }
    EXPECT_FALSE(limits.connection());
    held.pop_back();  // a closed connection makes room
    EXPECT_TRUE(limits.connection());
    fds = kReservedDescriptors + 2;  // the limit lowered: no new one until enough are gone
    EXPECT_FALSE(limits.connection());
    held.clear();
    EXPECT_EQ(limits.connections(), 0u);
    EXPECT_TRUE(limits.connection());

    auto a1 = limits.follow("a"), a2 = limits.follow("a");
    EXPECT_TRUE(a1 && a2);
    EXPECT_FALSE(limits.follow("a"));
    EXPECT_TRUE(limits.follow("b"));  // per session
    LiveLimits::Ticket moved = std::move(a1);
    EXPECT_EQ(limits.followers("a"), 2u);
    moved = LiveLimits::Ticket();
    EXPECT_EQ(limits.followers("a"), 1u);
    EXPECT_TRUE(limits.follow("a"));
}

TEST(ServerLive, SocketCommandsBeforeAndAfterSubscription) {
    struct Case {
        const char* text;
        bool subscribed;
        live::CommandKind kind;
    };
    const std::vector<Case> cases = {
        {"not json", false, live::CommandKind::Ignore},
        {R"({"action":"ping"})", false, live::CommandKind::Invalid},
        {R"([1,2])", false, live::CommandKind::Invalid},
        {R"({"action":"subscribe"})", false, live::CommandKind::Invalid},
        {R"({"action":"subscribe","session_id":7})", false, live::CommandKind::Invalid},
        {R"({"action":"pause"})", false, live::CommandKind::Invalid},
        {R"({"action":"subscribe","session_id":"abc"})", false, live::CommandKind::Subscribe},
        {R"({"action":"pause"})", true, live::CommandKind::Pause},
        {R"({"action":"resume"})", true, live::CommandKind::Resume},
        {R"({"action":"unsubscribe"})", true, live::CommandKind::Unsubscribe},
        {R"({"action":"subscribe","session_id":"abc"})", true, live::CommandKind::Ignore},
        {R"({"action":"ping"})", true, live::CommandKind::Ignore},
        {"{", true, live::CommandKind::Ignore},
    };
    for (const auto& c : cases) {
        auto cmd = live::parse_command(c.text, c.subscribed);
        EXPECT_EQ(cmd.kind, c.kind) << c.text << " subscribed=" << c.subscribed;
    }
    EXPECT_EQ(live::parse_command(R"({"action":"subscribe","session_id":"abc"})", false).session_id, "abc");
    EXPECT_EQ(live::subscribed_message("x\"y"), R"({"event":"subscribed","session_id":"x\"y"})");
    EXPECT_EQ(live::error_message(), R"({"event":"error","message":"send action:subscribe with session_id"})");
}

TEST(ServerOriginPolicy, BrowserRequestsFromOtherSitesAreRefused) {
    OriginPolicy policy(3000, "https://dash.example.com/, http://10.0.0.5:8080", "tunnel.example.com, box:9000");
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool refused;
    };
    const std::vector<Case> cases = {
        // Real clients: no browser headers, any Host (tunnels keep working).
        {{{"host", "127.0.0.1:3000"}}, false},
        {{{"host", "evil.example:3000"}}, false},
        {{}, false},
        // Loopback origins on any port; the dashboard itself.
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://127.0.0.1:3000"}}, false},
        {{{"host", "localhost:3000"}, {"origin", "http://localhost:5173"}}, false},
        {{{"host", "[::1]:3000"}, {"origin", "http://[::1]:3000"}}, false},
        {{{"host", "LOCALHOST:3000"}, {"sec-fetch-site", "same-origin"}}, false},
        // Listed origins and hosts.
        {{{"host", "tunnel.example.com"}, {"origin", "https://dash.example.com"}}, false},
        {{{"host", "box:9000"}, {"origin", "http://10.0.0.5:8080"}}, false},
        // Other origins, cross-site fetches, rebinding hosts.
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://127.0.0.2:18555"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "null"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "https://127.0.0.1:3000"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://localhost.evil.com"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://127.0.0.1:3000/path"}}, true},
        // Ports no browser can have been on.
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://[::1]:99999"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://127.0.0.1:65536"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://localhost:0"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://localhost:03000"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://localhost:"}}, true},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://[::1]:65535"}}, false},
        {{{"host", "127.0.0.1:3000"}, {"origin", "http://localhost:1"}}, false},
        {{{"host", "127.0.0.1:3000"}, {"sec-fetch-site", "cross-site"}}, true},
        {{{"host", "rebind.evil.com:3000"}, {"sec-fetch-site", "same-origin"}}, true},
        {{{"host", "rebind.evil.com:3000"}, {"origin", "http://rebind.evil.com:3000"}}, true},
        {{{"host", "127.0.0.1:3001"}, {"sec-fetch-mode", "cors"}}, true},
        {{{"host", "box:9001"}, {"sec-fetch-dest", "document"}}, true},
        {{{"sec-fetch-site", "none"}}, true},  // browser headers without a Host
    };
    for (const auto& c : cases) {
        Request req;
        req.method = "GET";
        req.path = "/api/v1/status";
        for (const auto& [k, v] : c.headers) req.headers[k] = v;
        auto refused = policy.refuse(req);
        std::string label;
        for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
        EXPECT_EQ(refused.has_value(), c.refused) << label;
        if (refused) EXPECT_EQ(refused->status, 403u) << label;
    }
}

TEST(ServerOriginPolicy, GrantsNameTheRequestingOriginOnly) {
    OriginPolicy policy(3000, "", "");
    Request req;
    req.headers["origin"] = "http://localhost:5173";
    Response res = Response::json(Json::object());
    policy.decorate(req, res);
    ASSERT_EQ(res.headers.size(), 2u);
    EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "http://localhost:5173"}));

    req.headers["origin"] = "http://example.com";
    Response other = Response::json(Json::object());
    policy.decorate(req, other);
    for (const auto& [k, v] : other.headers) EXPECT_NE(k, "Access-Control-Allow-Origin");
    EXPECT_FALSE(policy.granted_origin(req).has_value());
}

#include "tavri/server/net/server_core.h"

namespace {

struct FakeConnection : net::Connection {
    int shut = 0, evicted = 0;
    void shut_down() override { ++shut; }
    void close_if_idle() override { ++evicted; }
};

}  // namespace

TEST(ServerConnections, OldestIdleGoesFirstAndShutdownReachesEveryone) {
    net::ConnectionRegistry reg;
    auto a = std::make_shared<FakeConnection>(), b = std::make_shared<FakeConnection>(),
         c = std::make_shared<FakeConnection>();
    auto ia = reg.add(a), ib = reg.add(b), ic = reg.add(c);
    reg.set_idle(ib, true);
    reg.set_idle(ia, true);
    reg.set_idle(ic, true);
    reg.set_idle(ib, false);  // b got a request: no longer a candidate
    EXPECT_EQ(reg.idle_count(), 2u);
    EXPECT_TRUE(reg.close_oldest_idle());
    EXPECT_EQ(a->evicted, 1);  // idle longest
    EXPECT_TRUE(reg.close_oldest_idle());
    EXPECT_EQ(c->evicted, 1);
    EXPECT_FALSE(reg.close_oldest_idle());
    EXPECT_EQ(b->evicted, 0);

    reg.shut_down_all();
    EXPECT_EQ(a->shut + b->shut + c->shut, 3);
    EXPECT_EQ(reg.add(std::make_shared<FakeConnection>()), 0u);  // no new ones while stopping
    reg.remove(ia);
    reg.remove(ib);
    EXPECT_FALSE(reg.wait_empty(std::chrono::milliseconds(1)));
    reg.remove(ic);
    EXPECT_TRUE(reg.wait_empty(std::chrono::milliseconds(1)));
}

TEST(ServerConnections, BodyBudgetNeverOvercommits) {
    net::ByteBudget budget(100);
    EXPECT_TRUE(budget.reserve(60));
    EXPECT_FALSE(budget.reserve(41));
    EXPECT_TRUE(budget.reserve(40));
    EXPECT_FALSE(budget.reserve(1));
    EXPECT_FALSE(budget.reserve(SIZE_MAX));  // no wrap-around
    budget.release(60);
    EXPECT_TRUE(budget.reserve(60));
    EXPECT_EQ(budget.used(), 100u);
}
