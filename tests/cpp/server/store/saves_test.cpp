// Saves that write only what changed: change counts, idle saves, failed
// writes retried and logged once, oversized files skipped at load, and the
// directory flush of the atomic writer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "tavri/core/atomic_file.h"
#include "tavri/core/log.h"
#include "tavri/server/store/store.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;
using namespace tavri::server;

namespace {

using namespace tavri::testing;

// Captures what the project's logger writes while it lives.
struct LogCapture {
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    LogCapture() { log::logger()->sinks().push_back(sink); }
    ~LogCapture() {
        auto& sinks = log::logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    std::size_t count(const std::string& needle) const {
        const std::string text = out.str();
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

// Marks a file so a rewrite is visible whatever the clock's resolution.
void plant_marker(const fs::path& p) { write_file(p, "{\"id\":\"marker\"}"); }
bool is_marker(const fs::path& p) { return read_file(p) == "{\"id\":\"marker\"}"; }

}  // namespace

// Each successful write or upsert raises the session's change count by exactly one, even when the
// lambda changes nothing, so the count tracks calls rather than differences in content.
TEST(SessionSaves, EveryStoreWriteRaisesTheChangeCount) {
    SessionStore store;
    store.insert(SessionState::create("a", "", "solo", "solo", now_utc()));
    // change_count returns an optional, empty for an unknown id; the lambda dereferences it
    // because "a" was inserted above.
    auto count = [&] { return *store.change_count("a"); };
    const auto c0 = count();
    store.write("a", [](SessionState&) {});
    EXPECT_EQ(count(), c0 + 1);
    store.upsert("a", [] { return SessionState::create("a", "", "solo", "solo", now_utc()); }, [](SessionState&, bool) {});
    EXPECT_EQ(count(), c0 + 2);
    // Comparing the optional with c0 + 2 after an extra change_count call shows that reading the
    // count does not raise it.
    EXPECT_EQ(store.change_count("a"), c0 + 2);  // reads do not
    // A write to an id the store does not hold yields a false result and creates nothing, so its
    // count is never raised.
    EXPECT_FALSE(store.write("missing", [](SessionState&) {}));
}

TEST(SessionSaves, OnlyChangedSessionsAreRewrittenAndAnIdleStoreWritesNothing) {
    TempDir tmp;
    SessionStore store;
    for (const char* id : {"a", "b", "c"}) store.insert(SessionState::create(id, "t", "solo", "solo", now_utc()));
    // Freshly inserted sessions start unsaved, so the first save writes all three.
    auto first = save_sessions(store, tmp.path);
    EXPECT_EQ(first.written, 3u);
    EXPECT_EQ(first.failed, 0u);

    // Overwriting each file with the marker means any rewrite by the next save would replace the
    // marker with session JSON, whatever the file times say.
    for (const char* id : {"a", "b", "c"}) plant_marker(tmp.path / (std::string(id) + ".json"));
    // Nothing changed since the last save, so an idle save writes and fails nothing.
    auto idle = save_sessions(store, tmp.path);
    EXPECT_EQ(idle.written, 0u);
    EXPECT_EQ(idle.failed, 0u);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(is_marker(tmp.path / (std::string(id) + ".json"))) << id;

    // Changed through the write accessor and through upsert, as ingestion does.
    store.write("b", [](SessionState& s) { s.task = "changed"; });
    // Upserting an id the store lacks creates it, and that counts as a change to save.
    store.upsert("d", [] { return SessionState::create("d", "new", "solo", "solo", now_utc()); }, [](SessionState&, bool) {});
    auto second = save_sessions(store, tmp.path);
    // Only b and d are written (2); a and c still hold their markers.
    EXPECT_EQ(second.written, 2u);
    EXPECT_TRUE(is_marker(tmp.path / "a.json"));
    EXPECT_TRUE(is_marker(tmp.path / "c.json"));
    EXPECT_EQ(Json::parse(read_file(tmp.path / "b.json"))["task"], "changed");
    EXPECT_EQ(Json::parse(read_file(tmp.path / "d.json"))["task"], "new");
    // A successful save marks what it wrote as saved, so saving again at once writes nothing.
    EXPECT_EQ(save_sessions(store, tmp.path).written, 0u);
}

TEST(SessionSaves, LoadedSessionsCountAsSavedUnlessReadFromAnotherName) {
    TempDir tmp;
    {
        SessionStore store;
        store.insert(SessionState::create("own", "t", "solo", "solo", now_utc()));
        // The space in "a b" falls outside the characters file stems may use, so its stem differs
        // from the raw id.
        store.insert(SessionState::create("a b", "t", "solo", "solo", now_utc()));
        ASSERT_EQ(save_sessions(store, tmp.path).written, 2u);
    }
    // The second one as an earlier version named it.
    fs::rename(tmp.path / (session_file_stem("a b") + ".json"), tmp.path / "a b.json");
    // The bytes of own.json are kept to show the next save leaves that file untouched.
    const std::string own_text = read_file(tmp.path / "own.json");

    SessionStore loaded;
    ASSERT_EQ(load_sessions(loaded, tmp.path, now_utc()), 2u);
    auto saved = save_sessions(loaded, tmp.path);
    // Only the record read from the foreign name is written, under its stem (checked below);
    // own.json counts as saved from the load.
    EXPECT_EQ(saved.written, 1u);
    EXPECT_TRUE(fs::exists(tmp.path / (session_file_stem("a b") + ".json")));
    EXPECT_EQ(read_file(tmp.path / "own.json"), own_text);
}

TEST(SessionSaves, AFailedWriteStaysUnsavedIsRetriedAndIsLoggedOnce) {
    TempDir tmp;
    SessionStore store;
    store.insert(SessionState::create("ok", "t", "solo", "solo", now_utc()));
    store.insert(SessionState::create("stuck", "t", "solo", "solo", now_utc()));
    // An existing read-only file for "stuck" makes the save of that session fail while "ok" still
    // succeeds.
    write_file(tmp.path / "stuck.json", "{\"id\":\"old\"}");
    // Mode 0444 gives read permission to all and write permission to none.
    fs::permissions(tmp.path / "stuck.json", fs::perms(0444));  // (Windows: read-only)

    // The capture starts before the first save so that the failure's log line is recorded.
    LogCapture logs;
    auto first = save_sessions(store, tmp.path);
    EXPECT_EQ(first.written, 1u);
    EXPECT_EQ(first.failed, 1u);
    // The failed session stays unsaved, and this change adds to it; "ok" was written, so only
    // "stuck" is tried again.
    store.write("stuck", [](SessionState& s) { s.task = "again"; });
    auto second = save_sessions(store, tmp.path);  // only the failed one is tried again
    EXPECT_EQ(second.written, 0u);
    EXPECT_EQ(second.failed, 1u);
    // Two failed saves of the same session produce one log line, and the successful session logs
    // nothing matching "session ok".
    EXPECT_EQ(logs.count("Could not save session stuck"), 1u) << logs.out.str();
    EXPECT_EQ(logs.count("session ok"), 0u);

    // With write permission back, the retry writes the latest state, task "again".
    fs::permissions(tmp.path / "stuck.json", fs::perms(0644));
    auto third = save_sessions(store, tmp.path);
    EXPECT_EQ(third.written, 1u);
    EXPECT_EQ(third.failed, 0u);
    EXPECT_EQ(Json::parse(read_file(tmp.path / "stuck.json"))["task"], "again");
    EXPECT_EQ(save_sessions(store, tmp.path).written, 0u);

    // After a success a new failure is reported again.
    fs::permissions(tmp.path / "stuck.json", fs::perms(0444));  // (Windows: read-only)
    // A no-op write makes the session unsaved again, and the success in between means this failure
    // is logged once more, bringing the count to 2.
    store.write("stuck", [](SessionState&) {});
    EXPECT_EQ(save_sessions(store, tmp.path).failed, 1u);
    EXPECT_EQ(logs.count("Could not save session stuck"), 2u);
    fs::permissions(tmp.path / "stuck.json", fs::perms(0644));  // (Windows removes no read-only file)
}

TEST(SessionSaves, AChangeDuringTheSaveKeepsTheSessionUnsaved) {
    TempDir tmp;
    SessionStore store;
    store.insert(SessionState::create("a", "t", "solo", "solo", now_utc()));
    // A change made after the copy was taken (modelled by marking an older
    // count saved) leaves the session to the next save.
    const auto taken = *store.change_count("a");
    store.write("a", [](SessionState& s) { s.task = "later"; });
    // mark_saved with an older count leaves the session in unsaved_ids; only the count current at
    // the copy clears it.
    store.mark_saved("a", taken);
    EXPECT_EQ(store.unsaved_ids(), std::vector<std::string>{"a"});
    // A real save writes the session and leaves no unsaved ids.
    EXPECT_EQ(save_sessions(store, tmp.path).written, 1u);
    EXPECT_TRUE(store.unsaved_ids().empty());
    // Replacing a record starts above the old counts: a stale mark cannot
    // declare the new record saved.
    const auto old = *store.change_count("a");
    store.insert(SessionState::create("a", "replaced", "solo", "solo", now_utc()));
    store.mark_saved("a", old);
    EXPECT_EQ(store.unsaved_ids(), std::vector<std::string>{"a"});
}

TEST(SessionSaves, OversizedFilesAreSkippedAtLoadWithAWarningNamingThem) {
    TempDir tmp;
    // A 4000-character task makes big.json clearly larger than small.json.
    auto big = SessionState::create("big", std::string(4000, 'x'), "solo", "solo", now_utc());
    write_file(tmp.path / "big.json", session_to_file_json(big).dump(2));
    write_file(tmp.path / "small.json", session_to_file_json(SessionState::create("small", "", "solo", "solo", now_utc())).dump(2));
    // The cap is set one byte below big.json's size: if big.json is N bytes, cap is N - 1, so big
    // exceeds it and small (asserted next) fits.
    const auto cap = fs::file_size(tmp.path / "big.json") - 1;
    ASSERT_LT(fs::file_size(tmp.path / "small.json"), cap);

    LogCapture logs;
    SessionStore store;
    // The fourth argument is the byte cap; only small.json loads, and the count returned is 1.
    EXPECT_EQ(load_sessions(store, tmp.path, now_utc(), cap), 1u);
    EXPECT_TRUE(store.contains("small"));
    EXPECT_FALSE(store.contains("big"));
    // The warning names the skipped file by its full path, exactly once, and names no file that
    // loaded.
    EXPECT_EQ(logs.count((tmp.path / "big.json").string()), 1u) << logs.out.str();
    EXPECT_EQ(logs.count("small.json"), 0u);
    // At the cap itself the file is loaded.
    SessionStore again;
    // A cap of cap + 1 equals big.json's size, and both files load, so a file exactly at the cap
    // is accepted.
    EXPECT_EQ(load_sessions(again, tmp.path, now_utc(), cap + 1), 2u);
    // The default cap is 64 << 20 bytes.
    EXPECT_EQ(kMaxSessionFileBytes, 64u << 20);
}

TEST(SessionSaves, LoadingManyFilesOnAllCoresKeepsEveryRecord) {
    TempDir tmp;
    SessionStore store;
    for (int i = 0; i < 120; ++i) {
        auto s = SessionState::create("s" + std::to_string(i), "task " + std::to_string(i), "solo", "solo", now_utc());
        // Each session holds one event with its own timestamp, so mixed-up records would show in
        // the check below.
        s.events.push_back(ev::OutputDelta{"agent", "x", Timestamp{} + std::chrono::seconds(1700000000 + i)});
        s.event_count = 1;
        store.insert(std::move(s));
    }
    ASSERT_EQ(save_sessions(store, tmp.path).written, 120u);
    // A truncated file among the 120 is skipped on its own; the load still reports 120.
    write_file(tmp.path / "broken.json", "{\"id\":");
    SessionStore loaded;
    ASSERT_EQ(load_sessions(loaded, tmp.path, now_utc()), 120u);
    for (int i = 0; i < 120; ++i) {
        const std::string id = "s" + std::to_string(i);
        // read returns an optional of the lambda's result; each record must pair its own task with
        // exactly one event.
        EXPECT_EQ(loaded.read(id, [](const SessionRecord& s) { return s.task + "/" + std::to_string(s.events.size()); }),
                  "task " + std::to_string(i) + "/1")
            << id;
    }
    // Each loaded file carries its stem name, so no loaded record counts as unsaved.
    EXPECT_TRUE(loaded.unsaved_ids().empty());
}

TEST(AtomicFile, DirectoryFlushReportsAMissingFolder) {
    TempDir tmp;
    // Flushing an existing directory succeeds; a missing one returns an error carrying the
    // platform's error code.
    EXPECT_TRUE(sync_directory(tmp.path).ok());
    auto missing = sync_directory(tmp.path / "missing");
    ASSERT_FALSE(missing.ok());
#if defined(_WIN32)
    EXPECT_TRUE(missing.error().code == 2 || missing.error().code == 3)  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
        << missing.error().code;
#else
    EXPECT_EQ(missing.error().code, ENOENT);
#endif
    // The default atomic write includes the directory flush; the NoDirectorySync form skips it,
    // and both leave the given content.
    EXPECT_TRUE(write_file_atomically(tmp.path / "f.txt", "x").ok());
    EXPECT_TRUE(write_file_atomically(tmp.path / "g.txt", "y", AtomicWrite::NoDirectorySync).ok());
    EXPECT_EQ(read_file(tmp.path / "f.txt"), "x");
    EXPECT_EQ(read_file(tmp.path / "g.txt"), "y");
}
