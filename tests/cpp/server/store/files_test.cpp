// Session files on disk: duplicate ids, safe replacement, stale temporary
// files and far event times.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavri/server/store/store.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;
using namespace tavri::server;

namespace {

using namespace tavri::testing;

// A session file as a save writes it, with one event per given second.
std::string session_text(const std::string& id, const std::string& task, std::vector<int> event_secs) {
    auto s = SessionState::create(id, task, "solo", "solo", now_utc());
    for (int sec : event_secs)
        s.events.push_back(ev::OutputDelta{"agent", task, Timestamp{} + std::chrono::seconds(1700000000 + sec)});
    return session_to_file_json(s).dump(2);
}

std::optional<std::string> task_of(const SessionStore& store, const std::string& id) {
    return store.read(id, [](const SessionRecord& s) { return s.task; });
}

}  // namespace

TEST(SessionFiles, DuplicateIdsLoadTheMostRecentFileAndLeaveTheOtherAlone) {
    struct File {
        std::string name, id, task;
        std::vector<int> events;
        int minutes_ago;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::size_t sessions;
        std::string id, task;  // the session that must be loaded
    };
    const std::vector<Case> cases = {
        {"the file under the id's name is newer",
         {{"dup.json", "dup", "new", {1, 200}, 60}, {"dup.backup.json", "dup", "old", {1, 100}, 1}},
         1, "dup", "new"},
        {"the copy under another name is newer",
         {{"dup.json", "dup", "old", {1, 100}, 1}, {"dup.backup.json", "dup", "new", {1, 200}, 60}},
         1, "dup", "new"},
        {"same events: the later modification wins",
         {{"same.json", "same", "older", {5}, 60}, {"same-copy.json", "same", "newer", {5}, 1}},
         1, "same", "newer"},
        {"no events at all: the later modification wins",
         {{"bare.json", "bare", "older", {}, 60}, {"bare.2.json", "bare", "newer", {}, 1}},
         1, "bare", "newer"},
        {"events beat a later modification without them",
         {{"ev.json", "ev", "with events", {3}, 60}, {"ev.new.json", "ev", "empty", {}, 1}},
         1, "ev", "with events"},
        {"three files, two sessions",
         {{"a.json", "a", "a1", {1}, 5}, {"a.old.json", "a", "a0", {0}, 5}, {"b.json", "b", "b", {1}, 5}},
         2, "a", "a1"},
    };
    const auto now = fs::file_time_type::clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::map<std::string, std::string> written;
        for (const auto& f : c.files) {
            written[f.name] = session_text(f.id, f.task, f.events);
            write_file(tmp.path / f.name, written[f.name]);
            fs::last_write_time(tmp.path / f.name, now - std::chrono::minutes(f.minutes_ago));
        }

        SessionStore store;
        EXPECT_EQ(load_sessions(store, tmp.path, now_utc()), c.sessions);  // sessions, not files
        EXPECT_EQ(store.size(), c.sessions);
        EXPECT_EQ(task_of(store, c.id), c.task);

        // Saving writes the id's own file only; every file not under that
        // name keeps its bytes.
        save_sessions(store, tmp.path);
        for (const auto& f : c.files) {
            if (f.name != session_file_stem(f.id) + ".json")
                EXPECT_EQ(read_file(tmp.path / f.name), written[f.name]) << f.name;
        }
        EXPECT_EQ(Json::parse(read_file(tmp.path / (c.id + ".json")))["task"], c.task);
    }
}

TEST(SessionFiles, AnOlderFileUnderAnotherNameIsNotLoadedAgainAfterASave) {
    TempDir tmp;
    // Written by an earlier version under a name that is not the id's safe name.
    const std::string old_text = session_text("a b", "first", {1});
    write_file(tmp.path / "a b.json", old_text);

    SessionStore store;
    ASSERT_EQ(load_sessions(store, tmp.path, now_utc()), 1u);
    store.write("a b", [](SessionState& s) { s.task = "second"; });
    ASSERT_EQ(save_sessions(store, tmp.path).written, 1u);
    ASSERT_TRUE(fs::exists(tmp.path / (session_file_stem("a b") + ".json")));

    for (int start = 0; start < 2; ++start) {
        SessionStore again;
        EXPECT_EQ(load_sessions(again, tmp.path, now_utc()), 1u);
        EXPECT_EQ(task_of(again, "a b"), "second");
        save_sessions(again, tmp.path);
        EXPECT_EQ(read_file(tmp.path / "a b.json"), old_text);
    }
}

TEST(SessionFiles, SaveNeverWritesThroughLinksAndKeepsModes) {
    TempDir tmp;
    const fs::path dir = tmp.path / "sessions", outside = tmp.path / "outside.txt";
    fs::create_directories(dir);
    write_file(outside, "precious");
    // Links planted where earlier versions put their temporary file, and at
    // the session file itself (where this process may make links; Windows:
    // Developer Mode).
    std::error_code no_links;
    fs::create_symlink(outside, dir / ("planted.json." + std::to_string(::getpid()) + ".tmp"), no_links);
    if (!no_links) fs::create_symlink(outside, dir / "linked.json", no_links);
    std::vector<std::string> written = {"private"};
    if (!no_links) written.insert(written.end(), {"planted", "linked"});
    write_file(dir / "private.json", "{}");
    fs::permissions(dir / "private.json", fs::perms(0600));
    write_file(dir / "locked.json", "{\"id\":\"locked\"}");
    fs::permissions(dir / "locked.json", fs::perms(0444));  // (Windows: read-only)

    SessionStore store;
    for (const auto& id : written) store.insert(SessionState::create(id, "", "solo", "solo", now_utc()));
    store.insert(SessionState::create("locked", "", "solo", "solo", now_utc()));
    EXPECT_EQ(save_sessions(store, dir).written, written.size());  // the read-only file is not replaced

    EXPECT_EQ(read_file(outside), "precious");
    for (const auto& id : written) {
        const fs::path p = dir / (id + ".json");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << id;
        EXPECT_EQ(Json::parse(read_file(p))["id"], id);
    }
#if !defined(_WIN32)  // (Windows: the folder's access list, which the new file inherits)
    EXPECT_EQ(fs::status(dir / "private.json").permissions(), fs::perms(0600));
#endif
    EXPECT_EQ(read_file(dir / "locked.json"), "{\"id\":\"locked\"}");
    fs::permissions(dir / "locked.json", fs::perms(0644));  // (Windows removes no read-only file)
}

TEST(SessionFiles, StartUpRemovesStaleTemporaryFilesOnly) {
    TempDir tmp;
    write_file(tmp.path / "keep.json", session_text("keep", "t", {1}));
    const std::vector<std::pair<std::string, bool>> files = {
        {".keep.json.tavri-2147483646-00112233445566ff.tmp", true},  // killed mid-write (current name)
        {"keep.json.2147483646.tmp", true},                          // killed mid-write (earlier name)
        {".keep.json.tavri-" + std::to_string(tavri::platform::process_id()) + "-00112233445566ff.tmp",
         false},  // a running writer's (this process)
        {"keep.json.bak", false},
        {"notes.tmp", false},
    };
    for (const auto& [name, stale] : files) write_file(tmp.path / name, "{\"id\":\"ha");

    SessionStore store;
    EXPECT_EQ(load_sessions(store, tmp.path, now_utc()), 1u);
    for (const auto& [name, stale] : files) EXPECT_EQ(fs::exists(tmp.path / name), !stale) << name;
    EXPECT_TRUE(fs::exists(tmp.path / "keep.json"));
}

TEST(SessionFiles, EventTimesBeyondTheRangeAreDroppedNotRewritten) {
    TempDir tmp;
    Json file = Json::parse(session_text("far", "t", {1}));
    Json far = file["events"][0];
    for (const char* when : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
        far["timestamp"] = when;
        file["events"].push_back(far);
    }
    write_file(tmp.path / "far.json", file.dump(2));

    SessionStore store;
    ASSERT_EQ(load_sessions(store, tmp.path, now_utc()), 1u);
    EXPECT_EQ(store.read("far", [](const SessionRecord& s) { return s.events.size(); }), 1u);
    // Saves write changed sessions only: touch it so this one is written.
    store.write("far", [](SessionState&) {});
    ASSERT_EQ(save_sessions(store, tmp.path).written, 1u);
    Json saved = Json::parse(read_file(tmp.path / "far.json"));
    ASSERT_EQ(saved["events"].size(), 1u);
    EXPECT_EQ(saved["events"][0]["timestamp"], "2023-11-14T22:13:21Z");
}
