// Session store, session files and the live channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "tavri/server/store/broadcast.h"
#include "tavri/server/app/harness_config.h"
#include "tavri/server/store/store.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;
using namespace tavri::server;

namespace {

using namespace tavri::testing;

// The text is n and the timestamp grows with n, so the order of events can be seen after a round
// trip.
AgentEvent numbered_event(int n) {
    return ev::OutputDelta{"agent", std::to_string(n), Timestamp{} + std::chrono::seconds(1700000000 + n)};
}

// Names are sorted so comparisons do not depend on the order the directory is listed in.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ServerStore, ThousandEventsRoundTripWhole) {
    TempDir tmp;
    SessionStore store;
    auto s = SessionState::create("s1", "task", "claude-code", "claude-code", now_utc());
    // All 1000 pushes stay within the bound; the file below holds 1000 entries.
    for (int i = 0; i < 1000; ++i) push_bounded(s.events, numbered_event(i), kMaxEvents);
    s.event_count = 1000;
    s.total_input_tokens = 42;
    store.insert(std::move(s));
    ASSERT_EQ(save_sessions(store, tmp.path).written, 1u);

    Json file = Json::parse(read_file(tmp.path / "s1.json"));
    ASSERT_EQ(file["events"].size(), 1000u);
    // The file lists newest first: element 0 holds "999" and element 999 holds "0".
    EXPECT_EQ(file["events"][0]["text"], "999");
    EXPECT_EQ(file["events"][999]["text"], "0");
    EXPECT_EQ(file["event_count"], 1000);
    // Absent optionals are written as null rather than left out.
    EXPECT_TRUE(file["health_score"].is_null());
    EXPECT_TRUE(file["completed_at"].is_null());
    // Pretty, two-space indentation, sorted keys.
    EXPECT_EQ(read_file(tmp.path / "s1.json").rfind("{\n  \"agent_type\"", 0), 0u);

    SessionStore loaded;
    ASSERT_EQ(load_sessions(loaded, tmp.path, now_utc()), 1u);
    auto got = loaded.read("s1", [](const SessionRecord& st) {
        // After loading, memory is oldest first again: front "0", back "999".
        return std::make_tuple(st.events.size(), st.event_count, std::get<ev::OutputDelta>(st.events.front()).text,
                               std::get<ev::OutputDelta>(st.events.back()).text, st.total_input_tokens,
                               st.health_score.has_value());
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::make_tuple(std::size_t{1000}, std::uint64_t{1000}, std::string("0"), std::string("999"),
                                    std::uint64_t{42}, false));
}

// A file listing more events than a session holds loads its newest ones.
TEST(ServerStore, LoadingKeepsTheNewestThousandEvents) {
    TempDir tmp;
    SessionStore store;
    auto s = SessionState::create("s1", "task", "claude-code", "claude-code", now_utc());
    // One saved event gives the template for the entries built below.
    push_bounded(s.events, numbered_event(0), kMaxEvents);
    store.insert(std::move(s));
    ASSERT_EQ(save_sessions(store, tmp.path).written, 1u);
    Json file = Json::parse(read_file(tmp.path / "s1.json"));
    const Json one = file["events"][0];
    Json events = Json::array();
    // The loop runs kMaxEvents + 5 times, from kMaxEvents + 4 down to 0, so the file goes newest
    // to oldest.
    for (std::size_t i = kMaxEvents + 5; i-- > 0;) {  // newest first, as files list them
        Json e = one;
        e["text"] = std::to_string(i);
        events.push_back(std::move(e));
    }
    file["events"] = std::move(events);
    // The file is written directly, not through a save, so only the loader's trimming is tested.
    std::ofstream(tmp.path / "s1.json") << file.dump(2);

    SessionStore loaded;
    ASSERT_EQ(load_sessions(loaded, tmp.path, now_utc()), 1u);
    auto got = loaded.read("s1", [](const SessionRecord& st) {
        return std::make_tuple(st.events.size(), std::get<ev::OutputDelta>(st.events.front()).text,
                               std::get<ev::OutputDelta>(st.events.back()).text);
    });
    ASSERT_TRUE(got);
    // The five oldest (texts 0 to 4) are dropped, leaving "5" at the front and kMaxEvents + 4
    // ("1004" here) at the back.
    EXPECT_EQ(*got, std::make_tuple(kMaxEvents, std::string("5"), std::string("1004")));
}

TEST(ServerStore, LoadingDefaultsAndStatusRules) {
    struct Case {
        const char* name;
        std::string json;
        SessionStatus status;
        std::uint64_t event_count;
        std::string agent_type;
        bool completed_at = false;
    };
    const std::vector<Case> cases = {
        {"no_events_keeps_count", R"({"id":"a","event_count":7,"status":"running"})", SessionStatus::Running, 7, "solo"},
        {"cancelled_is_pending", R"({"id":"b","status":"cancelled","agent_type":"cursor"})", SessionStatus::Pending, 0,
         "cursor"},
        {"completed_kept", R"({"id":"c","status":"completed","completed_at":"2024-01-01T00:00:00+00:00"})",
         SessionStatus::Completed, 0, "solo", true},
        {"unknown_status", R"({"id":"d","status":"weird","event_count":-3})", SessionStatus::Pending, 0, "solo"},
        {"mistyped_members", R"({"id":"e","status":3,"event_count":2.5,"agent_type":7})", SessionStatus::Pending, 0,
         "solo"},
        // The count is of events received, apart from the ones held.
        {"count_kept_apart_from_events", R"({"id":"f","event_count":50,"events":[{"bad":1}]})", SessionStatus::Pending,
         50, "solo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // session_from_file_json works on parsed JSON directly, with no files involved.
        const SessionRecord s = session_from_file_json(Json::parse(c.json)).record;
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.event_count, c.event_count);
        EXPECT_EQ(s.agent_type, c.agent_type);
        EXPECT_EQ(s.completed_at.has_value(), c.completed_at);
    }
}

// Only lowercase .json files whose content is a parseable object load; the other case, backup and
// temp suffixes, broken text, an array, 100000-deep nesting and a directory named like a file are
// all skipped.
TEST(ServerStore, LoadingSkipsForeignAndBrokenFiles) {
    TempDir tmp;
    write_file(tmp.path / "good.json", R"({"id":"good","task":"t"})");
    write_file(tmp.path / "upper.JSON", R"({"id":"upper"})");
    write_file(tmp.path / "backup.json.bak", R"({"id":"backup"})");
    write_file(tmp.path / "half.json.123.tmp", R"({"id":"half"})");
    write_file(tmp.path / "broken.json", R"({"id":"broken",)");
    write_file(tmp.path / "array.json", R"([1,2,3])");
    write_file(tmp.path / "deep.json", "{\"id\":\"deep\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    fs::create_directories(tmp.path / "dir.json");

    SessionStore store;
    EXPECT_EQ(load_sessions(store, tmp.path, now_utc()), 1u);
    EXPECT_EQ(store.ids(), std::vector<std::string>{"good"});
    // A missing directory loads nothing and returns 0.
    EXPECT_EQ(load_sessions(store, tmp.path / "missing", now_utc()), 0u);
}

TEST(ServerStore, HealthScoreRoundTrips) {
    TempDir tmp;
    SessionStore store;
    auto s = SessionState::create("h", "", "solo", "solo", now_utc());
    // The whole HealthScore is compared after the round trip, not only the fields set here.
    HealthScore hs;
    hs.agent_id = "h";
    hs.overall = 0.75;
    hs.dimensions.cost = 0.5;
    s.health_score = hs;
    s.prompt_history = {"one", "two"};
    s.model_name = "m";
    store.insert(std::move(s));
    store.insert(SessionState::create("empty", "", "solo", "solo", now_utc()));
    save_sessions(store, tmp.path);

    SessionStore loaded;
    load_sessions(loaded, tmp.path, now_utc());
    auto h = loaded.read("h", [](const SessionRecord& st) { return std::make_tuple(st.health_score, st.model_name,
                                                                                 st.prompt_history.size()); });
    ASSERT_TRUE(h);
    ASSERT_TRUE(std::get<0>(*h).has_value());
    EXPECT_EQ(*std::get<0>(*h), hs);
    EXPECT_EQ(std::get<1>(*h), std::optional<std::string>("m"));
    EXPECT_EQ(std::get<2>(*h), 2u);
    // A session saved with no health score loads with none, rather than a default one.
    auto e = loaded.read("empty", [](const SessionRecord& st) { return st.health_score.has_value(); });
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
}

TEST(ServerStore, SaveIsAtomicAndKeepsFilesOfRemovedSessions) {
    TempDir tmp;
    SessionStore store;
    store.insert(SessionState::create("keep", "", "solo", "solo", now_utc()));
    store.insert(SessionState::create("gone", "", "solo", "solo", now_utc()));
    save_sessions(store, tmp.path);
    // A stale, truncated file from an earlier run is replaced whole (by the
    // next save that has a change of that session to write).
    write_file(tmp.path / "keep.json", "{\"id\":\"ke");
    store.write("keep", [](SessionState& s) { s.task = "changed"; });
    // Removing a session leaves its file; gone.json is still listed below.
    ASSERT_TRUE(store.remove("gone"));
    save_sessions(store, tmp.path);

    // Exactly two names remain, so the atomic writes leave no temporary files behind.
    EXPECT_EQ(dir_names(tmp.path), (std::vector<std::string>{"gone.json", "keep.json"}));
    EXPECT_EQ(Json::parse(read_file(tmp.path / "keep.json"))["id"], "keep");
}

TEST(ServerStore, UnsafeIdsStayInsideTheDirectoryAndRoundTrip) {
    TempDir tmp;
    const fs::path dir = tmp.path / "sessions";
    // The ids include path traversal, both separators, device-like names, a leading dot, an empty
    // id, non-ASCII text and a 300-character id.
    const std::vector<std::string> ids = {"../evil", "a/b", "a\\b", "..", ".hidden", "con:1", "CON", "nul.txt",
                                          "", "x y", "~41", "caf\xc3\xa9", std::string(300, 'z'), "plain-id_1.2"};
    SessionStore store;
    for (const auto& id : ids) store.insert(SessionState::create(id, "t:" + id, "solo", "solo", now_utc()));
    // Every id, the empty one included, gets its own file, so written equals ids.size().
    EXPECT_EQ(save_sessions(store, dir).written, ids.size());

    // Nothing outside the directory, and every name made of safe characters.
    EXPECT_EQ(dir_names(tmp.path), std::vector<std::string>{"sessions"});
    auto names = dir_names(dir);
    EXPECT_EQ(names.size(), ids.size());
    for (const auto& n : names) {
        // No name starts with a dot, so none is hidden or equal to "." or "..".
        EXPECT_NE(n.front(), '.') << n;
        EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-~"),
                  std::string::npos)
            << n;
        // Even the 300-character id yields a name of at most 240 characters, so long stems cannot
        // map back to their ids.
        EXPECT_LE(n.size(), 240u);
    }
    // An id made only of allowed characters keeps its own name.
    EXPECT_TRUE(fs::exists(dir / "plain-id_1.2.json"));

    SessionStore loaded;
    EXPECT_EQ(load_sessions(loaded, dir, now_utc()), ids.size());
    for (const auto& id : ids) {
        auto task = loaded.read(id, [](const SessionRecord& s) { return s.task; });
        ASSERT_TRUE(task) << id;
        // Each record comes back under its full id, the long one included, although only stems of
        // shorter ids are decoded below.
        EXPECT_EQ(*task, "t:" + id);
        if (id.size() < 100) EXPECT_EQ(decode_session_file_stem(session_file_stem(id)), id) << id;
    }
}

TEST(ServerStore, RemovalClosesTheLiveChannelAndQueueRefuses) {
    SessionStore store;
    store.insert(SessionState::create("s", "", "solo", "solo", now_utc()));
    // write returns an optional of the lambda's result, so the receiver is subscribed while the
    // store holds the session.
    auto rx = store.write("s", [](SessionState& s) { return s.live.subscribe(); });
    ASSERT_TRUE(rx);
    auto offered = store.write("s", [](SessionState& s) { return s.offer_intervention(iv::Resume{}); });
    EXPECT_EQ(offered, std::optional<bool>(false));
    store.write("s", [](SessionState& s) { s.live.send(numbered_event(1)); });
    store.remove("s");
    // A value sent before removal is still delivered, and Closed follows it.
    EXPECT_EQ(rx->try_recv().status, LiveChannel::Status::Value);
    EXPECT_EQ(rx->try_recv().status, LiveChannel::Status::Closed);
}

// Session lists keep exactly their newest `limit` entries.
TEST(ServerStore, BoundedListsKeepTheNewestUpToTheirLimit) {
    struct Case {
        std::size_t limit, pushed;
    };
    // Cases below, at and above the limit, plus a limit of 1.
    for (auto c : {Case{kMaxPrompts, kMaxPrompts - 1}, Case{kMaxPrompts, kMaxPrompts},
                   Case{kMaxPrompts, kMaxPrompts + 1}, Case{kMaxEvents, kMaxEvents + 7}, Case{1, 3}}) {
        std::deque<std::size_t> list;
        for (std::size_t i = 0; i < c.pushed; ++i) push_bounded(list, i, c.limit);
        const std::size_t kept = std::min(c.limit, c.pushed);
        ASSERT_EQ(list.size(), kept) << c.limit << " " << c.pushed;
        // The front is the oldest kept: with limit 1 and 3 pushed, one is kept and both front and
        // back are 2.
        EXPECT_EQ(list.front(), c.pushed - kept);
        EXPECT_EQ(list.back(), c.pushed - 1);
    }
}

TEST(ServerBroadcast, LaggingReceiversAreToldHowManyTheyMissed) {
    struct Case {
        int sent;
        std::uint64_t skipped;  // 0: no lag report
    };
    // With capacity 256, a receiver behind by sent values loses sent - 256 of them: 300 gives 44
    // and 1000 gives 744, while 256 loses none.
    for (Case c : {Case{300, 44}, Case{256, 0}, Case{257, 1}, Case{1000, 744}}) {
        SCOPED_TRACE(c.sent);
        Broadcast<int> ch(256);
        auto early = ch.subscribe();
        for (int i = 0; i < c.sent; ++i) ch.send(i);
        // A receiver subscribed after the sends starts empty and sees only later values.
        auto late = ch.subscribe();  // sees only what comes after it

        auto first = early.try_recv();
        int expect_next = 0;
        if (c.skipped > 0) {
            ASSERT_EQ(first.status, Broadcast<int>::Status::Lagged);
            EXPECT_EQ(first.skipped, c.skipped);
            // Values are 0 to sent - 1, so after skipping k values the next one is k.
            expect_next = static_cast<int>(c.skipped);
            first = early.try_recv();
        }
        int got = 0;
        // got rises after each Value and must reach sent - skipped.
        for (auto r = first; r.status == Broadcast<int>::Status::Value; r = early.try_recv(), ++got)
            ASSERT_EQ(*r.value, expect_next + got);
        EXPECT_EQ(got, c.sent - static_cast<int>(c.skipped));
        EXPECT_EQ(late.try_recv().status, Broadcast<int>::Status::Empty);
        ch.send(-1);
        EXPECT_EQ(*late.try_recv().value, -1);
    }
}

TEST(ServerBroadcast, WakerFiresOnSendAndClose) {
    Broadcast<int> ch(4);
    auto rx = ch.subscribe();
    int woken = 0;
    // Registering while nothing is waiting does not fire at once.
    rx.notify_when_ready([&] { ++woken; });
    EXPECT_EQ(woken, 0);
    ch.send(1);
    EXPECT_EQ(woken, 1);
    ch.send(2);  // one-shot
    EXPECT_EQ(woken, 1);
    // Registering while values are already waiting fires immediately, so woken becomes 2.
    rx.notify_when_ready([&] { ++woken; });  // ready now
    EXPECT_EQ(woken, 2);
    // Draining both values makes the next registration wait.
    rx.try_recv();
    rx.try_recv();
    rx.notify_when_ready([&] { woken += 10; });
    // Closing fires the pending waker: 2 + 10 gives 12.
    ch.close();
    EXPECT_EQ(woken, 12);
    // Closing keeps the subscribed receiver counted.
    EXPECT_EQ(ch.receiver_count(), 1u);
}

TEST(ServerHarnessConfig, DefaultsEqualTheFixedCatalogues) {
    auto d = HarnessConfigState::defaults();
    EXPECT_EQ(d.preset, "claude-code");
    EXPECT_FALSE(d.dry_run);
    EXPECT_EQ(d.observers.size(), 12u);
    EXPECT_EQ(d.detectors.size(), 16u);
    EXPECT_EQ(d.strategies.size(), 14u);
    EXPECT_EQ(d.observers.front(), "token");
    EXPECT_EQ(d.detectors.back(), "compliance_gap");
    EXPECT_EQ(d.strategies.back(), "quarantine");
    HarnessConfigStore shared;
    // Changes to the shared store show in its snapshot but not in a fresh defaults() or in
    // all_detectors().
    shared.write([](HarnessConfigState& s) { s.detectors.clear(); });
    EXPECT_TRUE(shared.snapshot().detectors.empty());
    EXPECT_EQ(all_detectors(), d.detectors);
}
