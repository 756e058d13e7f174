// Saves killed at random moments: a child process saves a large store over
// and over and is killed with SIGKILL mid-way (on Windows: this program run
// again and ended with TerminateProcess); after every kill each session
// file in the directory parses, every session saved before is still there,
// and a load finds every session with one of its saved states.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tavri/core/platform.h"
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
        auto s = SessionState::create(session_id(i), "task " + std::to_string(i), "solo", "solo", now_utc());
        for (int e = 0; e < kEventsEach; ++e)
            s.events.push_back(ev::OutputDelta{"agent", std::string(120, static_cast<char>('a' + e % 26)),
                                               Timestamp{} + std::chrono::seconds(1700000000 + e)});
        s.event_count = generation;
        s.tool_counts["Bash"] = generation;
        store.insert(std::move(s));
    }
}

// Saves new generations of a big store into `dir` until killed (bounded
// all the same).
void save_generations(SessionStore& big, const std::filesystem::path& dir, std::uint64_t first, int count) {
    for (std::uint64_t gen = first; gen < first + static_cast<std::uint64_t>(count); ++gen) {
        for (int i = 0; i < kSessions; ++i)
            big.write(session_id(i), [&](SessionState& s) {
                s.event_count = gen;
                s.tool_counts["Bash"] = gen;
            });
        save_sessions(big, dir);
    }
}

// Every session file in `dir` parses and holds one save's state (the count
// fields of one generation, the full event list), whatever else the killed
// save left; a load finds every session and clears the leftovers.
void check_after_kill(const std::filesystem::path& dir, int round) {
    std::set<std::string> ids_on_disk;
    for (const auto& entry : fs::directory_iterator(dir)) {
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
    ASSERT_EQ(load_sessions(loaded, dir, now_utc()), static_cast<std::size_t>(kSessions)) << "round " << round;
    for (int i = 0; i < kSessions; ++i) {
        auto events = loaded.read(session_id(i), [](const SessionRecord& s) { return s.events.size(); });
        ASSERT_TRUE(events.has_value()) << session_id(i) << " lost in round " << round;
        EXPECT_EQ(*events, static_cast<std::size_t>(kEventsEach)) << session_id(i);
    }
    // The load cleared what the killed save left behind.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

}  // namespace

#if defined(_WIN32)
// Windows has no fork(): the saving child is this program run again with
// only the (disabled, so otherwise never run) test below, ended with
// TerminateProcess by run_for_output's deadline, as hard as SIGKILL.
TEST(CrashSafety, DISABLED_SavingChild) {
    const auto dir = platform::environment_variable("TAVRI_CRASH_TEST_DIR");
    const auto first = platform::environment_variable("TAVRI_CRASH_TEST_FIRST");
    const auto count = platform::environment_variable("TAVRI_CRASH_TEST_COUNT");
    if (!dir || !first || !count) GTEST_SKIP() << "started by CrashSafety.SavesKilledAtRandomMoments...";
    SessionStore big;
    fill(big, 2);
    save_generations(big, platform::path_from_utf8(*dir), std::stoull(*first), std::stoi(*count));
}

TEST(CrashSafety, SavesKilledAtRandomMomentsLeaveEverySavedSessionLoadable) {
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "wine's ReplaceFileW moves the old file aside, then the new one in: a kill between the "
                        "two leaves neither under the name (this test is for Windows itself)";
    TempDir tmp;
    {
        SessionStore store;
        fill(store, 1);
        ASSERT_EQ(save_sessions(store, tmp.path).written, static_cast<std::size_t>(kSessions));
    }
    wchar_t self[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    ASSERT_GT(n, 0u);
    const fs::path program(std::wstring(self, n));
    const std::vector<std::string> args = {"--gtest_filter=CrashSafety.DISABLED_SavingChild",
                                           "--gtest_also_run_disabled_tests"};
    tavri::testing::EnvVar dir_var("TAVRI_CRASH_TEST_DIR", platform::path_to_utf8(tmp.path).c_str());
    // One child that starts, fills its store and saves twice, unkilled: how
    // long a start and a save take here, to spread the kills over the saves.
    auto timed = [&](const char* first, const char* count, int timeout_ms, std::string* why) {
        tavri::testing::EnvVar f("TAVRI_CRASH_TEST_FIRST", first), c("TAVRI_CRASH_TEST_COUNT", count);
        return platform::run_for_output(program, args, timeout_ms, 1 << 16, why);
    };
    std::string why;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(timed("3", "1", 120000, &why).has_value()) << why;
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(timed("4", "2", 120000, &why).has_value()) << why;
    auto t2 = std::chrono::steady_clock::now();
    using ms = std::chrono::milliseconds;
    const long save_ms = std::max<long>(1, std::chrono::duration_cast<ms>((t2 - t1) - (t1 - t0)).count());
    const long start_ms = std::max<long>(0, std::chrono::duration_cast<ms>(t1 - t0).count() - save_ms);

    std::mt19937 rng(20261212);
    int kills = 0;
    for (int round = 0; round < 16; ++round) {
        const std::string first = std::to_string(10 + round * 1000);
        const long at = start_ms + std::uniform_int_distribution<long>(0, 3 * save_ms)(rng);
        if (!timed(first.c_str(), "500", static_cast<int>(at), &why) && why.find("no answer") != std::string::npos)
            ++kills;
        check_after_kill(tmp.path, round);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GE(kills, 12);
    std::printf("child start %ld ms, save of %d sessions %ld ms; %d saves killed, every session loaded after each\n",
                start_ms, kSessions, save_ms, kills);
}
#else
TEST(CrashSafety, SavesKilledAtRandomMomentsLeaveEverySavedSessionLoadable) {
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
            save_generations(big, tmp.path, 3 + round * 1000, 500);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3 * save_us)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) ++kills;
        check_after_kill(tmp.path, round);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GE(kills, 12);
    std::printf("save of %d sessions: %ld us; %d saves killed, every session loaded after each\n", kSessions,
                save_us, kills);
}
#endif
