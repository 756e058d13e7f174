// The application state's Env gives the time: what the handlers answer,
// what the store and the journal write, all at the clock of the Env the
// state was made with, not the process's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavri/server/app/app.h"
#include "tavri/server/store/store.h"
#include "test_files.h"

using namespace tavri;
using namespace tavri::server;
namespace fs = std::filesystem;

namespace {

Request request(const std::string& method, const std::string& path, const Json* body = nullptr) {
    Request req;
    req.method = method;
    req.target = req.path = path;
    if (body != nullptr) {
        req.body = body->dump();
        req.json = *body;
    }
    return req;
}

// A time text in one form, so texts of one instant compare equal.
std::string time_of(const Json& text) { return format_rfc3339(parse_rfc3339(text.get<std::string>()).value()); }

}  // namespace

TEST(AppState, HandlersTheStoreAndTheJournalTakeTheTimeFromTheEnv) {
    tavri::testing::TempDir tmp;
    const Timestamp t = *parse_rfc3339("2031-05-06T07:08:09.25Z");  // far from the wall clock
    const std::string at = format_rfc3339(t);
    Env env = Env::at(tmp.path);
    env.clock = [t] { return t; };
    auto store = new_store();
    auto app = make_app_state(store, std::make_shared<const Env>(std::move(env)),
                              Journal::open(tmp.path / "journal", store));
    const Router router(route_table(), serve_index, stream_route_table());

    // A session made, started and stopped by envelopes that carry no time.
    for (const auto& [hook, flag] : {std::pair{"SessionStart", "startsSession"}, std::pair{"Stop", "stopsSession"}}) {
        const Json envelope{{"sessionId", "s"},
                            {"hookName", hook},
                            {"agentClass", "claude-code"},
                            {"payload", Json::object()},
                            {"flags", {{flag, true}}}};
        Request req = request("POST", "/api/v1/ingest/event", &envelope);
        ASSERT_EQ(router.dispatch(*app, req).status, 200u) << hook;
    }

    // Answered: the session's times and the hooks' activity.
    Request get = request("GET", "/api/v1/sessions/s");
    const Json session = Json::parse(router.dispatch(*app, get).body);
    EXPECT_EQ(time_of(session["created_at"]), at);
    EXPECT_EQ(time_of(session["completed_at"]), at);
    Request status = request("GET", "/api/v1/ingest/status");
    const Json activity = Json::parse(router.dispatch(*app, status).body);
    EXPECT_EQ(time_of(activity["hooksSince"]), at);
    EXPECT_EQ(time_of(activity["hooks"]["Stop"]["lastSeen"]), at);
    EXPECT_EQ(activity["hooks"]["Stop"]["secondsAgo"], 0);
    const auto event_times = *store->read("s", [](const SessionRecord& s) {
        std::vector<std::string> out;
        for (const auto& e : s.events) out.push_back(format_rfc3339(event_timestamp(e)));
        return out;
    });
    EXPECT_EQ(event_times, std::vector<std::string>(2, at));

    // Written: the session file and the journal's records.
    ASSERT_EQ(save_sessions(*store, tmp.path / "sessions").failed, 0u);
    const Json file = Json::parse(tavri::testing::read_file(tmp.path / "sessions" / "s.json"));
    EXPECT_EQ(time_of(file["created_at"]), at);
    EXPECT_EQ(time_of(file["completed_at"]), at);
    app->journal->sync();
    std::vector<std::int64_t> journal_times;
    for (const auto& entry : fs::directory_iterator(tmp.path / "journal")) {
        std::size_t consumed = 0;
        for (const JournalRecord& r : Journal::decode(tavri::testing::read_file(entry.path()), &consumed))
            journal_times.push_back(r.at_ms);
    }
    EXPECT_EQ(journal_times, std::vector<std::int64_t>(2, unix_millis(t)));
}
