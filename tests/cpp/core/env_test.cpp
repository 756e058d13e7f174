// The environment object: what a test gives it is all it sees, and the
// process's own Env reads the real variables once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/home.h"
#include "tavri/core/platform.h"
#include "test_files.h"

using tavri::Env;

TEST(Env, AnswersOnlyWhatItWasGiven) {
    const Env env = Env::at("/tmp/some-home", {{"TAVRI_JOURNAL", "off"}, {"EMPTY", ""}, {"BAD", "caf\xe9"}});
    EXPECT_EQ(env.home, "/tmp/some-home");
    EXPECT_EQ(env.tavri_dir(), "/tmp/some-home/.tavri");
    EXPECT_EQ(env.claude_dir(), "/tmp/some-home/.claude");
    EXPECT_EQ(env.get("TAVRI_JOURNAL"), "off");
    // Empty, unset and not valid UTF-8 all count as unset.
    EXPECT_EQ(env.get("EMPTY"), std::nullopt);
    EXPECT_EQ(env.get("BAD"), std::nullopt);
    EXPECT_EQ(env.get("PATH"), std::nullopt) << "nothing comes from the process";
    EXPECT_EQ(env.user_name, "") << "nor the account name";
}

TEST(Env, ClockCanBeHeld) {
    Env env = Env::at("/h");
    const tavri::Timestamp at = tavri::Timestamp{} + std::chrono::hours(24 * 365 * 50);
    env.clock = [at] { return at; };
    EXPECT_EQ(env.now(), at);
    EXPECT_GT(Env::at("/h").now(), at - std::chrono::hours(24 * 365 * 10)) << "the default clock is the wall clock";
}

// A profile folder named outside any ANSI code page is kept (Windows reads
// the wide environment; a narrow getenv there would mangle it).
TEST(Env, AHomeFolderWithANonAsciiNameIsKept) {
    const std::string home = "/tmp/Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac";  // Zoë 日本
    const tavri::testing::EnvVar profile("USERPROFILE", home.c_str());
    EXPECT_EQ(tavri::platform::path_to_utf8(tavri::home_dir()), home);
    EXPECT_EQ(tavri::platform::path_to_utf8(Env::from_process().home), home);
    EXPECT_EQ(Env::from_process().get("USERPROFILE"), home);
}

TEST(Env, FromProcessReadsTheHomeAndVariables) {
    const Env env = Env::from_process();
    EXPECT_EQ(env.home, tavri::home_dir());
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(env.get("PATH"), std::string(path));
    EXPECT_EQ(env.user_name, tavri::platform::user_name());
}

#if defined(_WIN32)
// On Windows a program is found with the extensions of the Env's PATHEXT,
// not the process's.
TEST(Env, FindsProgramsWithTheExtensionsOfItsOwnPathext) {
    tavri::testing::TempDir tmp;
    tavri::testing::write_file(tmp.path / "tool.xyz", "");
    const std::string dir = tavri::platform::path_to_utf8(tmp.path);
    const Env own = Env::at(tmp.path, {{"PATH", dir}, {"PATHEXT", ".COM;.XYZ"}});
    const auto found = own.find_program("tool");
    ASSERT_TRUE(found);
    EXPECT_TRUE(std::filesystem::equivalent(*found, tmp.path / "tool.xyz")) << found->string();
    // Without PATHEXT in the Env the usual extensions are tried, whatever
    // the process's variable says.
    const tavri::testing::EnvVar process_ext("PATHEXT", ".XYZ");
    EXPECT_FALSE(Env::at(tmp.path, {{"PATH", dir}}).find_program("tool"));
}
#endif

// The home folder of the process's Env: USERPROFILE, else HOME, else the
// working folder; an empty variable counts as unset. (The one test that
// changes the process's variables: it tests the one place that reads them.)
TEST(Env, FromProcessTakesTheProfileThenHomeThenTheSystemsProfileOrTheWorkingFolder) {
    namespace fs = std::filesystem;
    tavri::testing::TempDir tmp;
    const fs::path profile = tmp.path / "profile", home = tmp.path / "home", cwd = tmp.path / "cwd";
    for (const auto& p : {profile, home, cwd}) fs::create_directories(p);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd);
    // The variables hold UTF-8 text on every system (a path's own c_str()
    // is wide on Windows).
    const std::string profile_text = tavri::platform::path_to_utf8(profile),
                      home_text = tavri::platform::path_to_utf8(home),
                      config_text = tavri::platform::path_to_utf8(tmp.path / "cfg");

    struct Case {
        const char* name;
        const char* userprofile;
        const char* home;
        fs::path expect;
    };
    const std::vector<Case> cases = {
        {"profile_wins", profile_text.c_str(), home_text.c_str(), profile},
        {"home_when_no_profile", nullptr, home_text.c_str(), home},
        {"empty_profile_is_unset", "", home_text.c_str(), home},
        // With neither, the system's profile folder (Windows), else the working folder.
        {"neither", nullptr, nullptr, tavri::platform::shell_profile_folder().value_or(".")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavri::testing::EnvVar up("USERPROFILE", c.userprofile), hm("HOME", c.home), cc("CLAUDE_CONFIG_DIR", nullptr);
        const Env env = Env::from_process();
        EXPECT_EQ(fs::canonical(env.home), fs::canonical(c.expect));
        EXPECT_EQ(env.tavri_dir(), env.home / ".tavri");
        EXPECT_EQ(env.claude_dir(), env.home / ".claude");
    }
    {
        tavri::testing::EnvVar hm("HOME", home_text.c_str()), cc("CLAUDE_CONFIG_DIR", config_text.c_str());
        EXPECT_EQ(Env::from_process().claude_dir(), tmp.path / "cfg");
    }
    fs::current_path(old_cwd);
}
