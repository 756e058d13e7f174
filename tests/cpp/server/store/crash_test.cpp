// Saves killed at random moments: a child process saves a large store over
// and over and is killed with SIGKILL mid-way; after every kill each
// session file in the directory parses, every session saved before is
// still there, and a load finds every session with one of its saved states.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tavri/server/store/store.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;
using namespace tavri::server;

namespace {

using tavri::testing::TempDir;
using tavri::testing::read_file;

constexpr int kSessions = 120;
constexpr int kEventsEach = 100;

std::string session_id(int i) {
    // Plain ids and ids stored under an encoded file name.
    return i % 3 == 0 ? "s/" + std::to_string(i) : "sess-" + std::to_string(i);
}

void fill(SessionStore& store, std::uint64_t generation) {
    for (int i = 0; i < kSessions; ++i) {
        auto s = SessionState::create(session_id(i), "task " + std::to_string(i), "solo", "solo");
        for (int e = 0; e < kEventsEach; ++e)
            s.events.push_back(ev::OutputDelta{"agent", std::string(120, static_cast<char>('a' + e % 26)),
                                               Timestamp{} + std::chrono::seconds(1700000000 + e)});
        s.event_count = generation;
        s.tool_counts["Bash"] = generation;
        store.insert(std::move(s));
    }
}

}  // namespace

TEST(CrashSafety, SavesKilledAtRandomMomentsLeaveEverySavedSessionLoadable) {
#if defined(_WIN32)
    GTEST_SKIP() << "the saving child is a fork() of this process, which Windows has not";
#else
    TempDir tmp;
    {
        SessionStore store;
        fill(store, 1);
        ASSERT_EQ(save_sessions(store, tmp.path).written, static_cast<std::size_t>(kSessions));
    }
    // How long one save of this store takes here, to spread the kills over it.
    SessionStore big;
    fill(big, 2);
    auto t0 = std::chrono::steady_clock::now();
    save_sessions(big, tmp.path);
    const auto save_us =
        std::max<long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());

    std::mt19937 rng(20261212);
    int kills = 0;
    for (int round = 0; round < 16; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves new generations until killed (bounded all the same).
            for (std::uint64_t gen = 3 + round * 1000; gen < 3 + round * 1000 + 500; ++gen) {
                for (int i = 0; i < kSessions; ++i)
                    big.write(session_id(i), [&](SessionState& s) {
                        s.event_count = gen;
                        s.tool_counts["Bash"] = gen;
                    });
                save_sessions(big, tmp.path);
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3 * save_us)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) ++kills;

        // Every session file parses and holds one save's state (the count
        // fields of one generation, the full event list), whatever else the
        // killed save left.
        std::set<std::string> ids_on_disk;
        for (const auto& entry : fs::directory_iterator(tmp.path)) {
            if (entry.path().extension() != ".json") continue;
            Json j = Json::parse(read_file(entry.path()), nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << "round " << round << ": " << entry.path();
            ASSERT_TRUE(j.is_object() && j.contains("id")) << entry.path();
            EXPECT_GE(j.value("event_count", 0u), 1u) << entry.path();
            EXPECT_EQ(j.value("event_count", 0u), j["tool_counts"].value("Bash", 0u))
                << "a file mixing two saves: " << entry.path();
            EXPECT_EQ(j["events"].size(), static_cast<std::size_t>(kEventsEach)) << entry.path();
            ids_on_disk.insert(j["id"].get<std::string>());
        }
        EXPECT_EQ(ids_on_disk.size(), static_cast<std::size_t>(kSessions)) << "round " << round;
        SessionStore loaded;
        ASSERT_EQ(load_sessions(loaded, tmp.path), static_cast<std::size_t>(kSessions)) << "round " << round;
        for (int i = 0; i < kSessions; ++i) {
            auto events = loaded.read(session_id(i), [](const SessionRecord& s) { return s.events.size(); });
            ASSERT_TRUE(events.has_value()) << session_id(i) << " lost in round " << round;
            EXPECT_EQ(*events, static_cast<std::size_t>(kEventsEach)) << session_id(i);
        }
        // The load cleared what the killed save left behind.
        for (const auto& entry : fs::directory_iterator(tmp.path))
            EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    }
    EXPECT_GE(kills, 12);
    std::printf("save of %d sessions: %ld us; %d saves killed, every session loaded after each\n", kSessions,
                save_us, kills);
#endif
}
