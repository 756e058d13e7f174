// The auto hook mode's choice from `claude --version`, and the record of
// which hook types reached the server.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "tavri/core/env.h"
#include "tavri/core/time.h"
#include "tavri/server/hooks/claude_cli.h"
#include "tavri/server/app/hook_activity.h"
#include "test_files.h"

using tavri::server::CliProbe;
using tavri::server::CliVersion;
using tavri::server::HookActivity;
using tavri::server::HookMode;
using tavri::server::choose_hook_mode;
using tavri::server::parse_cli_version;

TEST(ClaudeCli, VersionTextsGiveTheModeAndTheReason) {
    struct Case {
        const char* output;
        std::optional<CliVersion> version;
        HookMode mode;
        const char* reason_part;
    };
    const Case cases[] = {
        {"2.1.63 (Claude Code)\n", CliVersion{2, 1, 63}, HookMode::Http, "supports http hooks (2.1.63 or later)"},
        {"2.1.62 (Claude Code)\n", CliVersion{2, 1, 62}, HookMode::Command, "predates http hooks"},
        {"2.1.341 (Claude Code)", CliVersion{2, 1, 341}, HookMode::Http, "2.1.341"},
        {"2.2.0", CliVersion{2, 2, 0}, HookMode::Http, "supports"},
        {"3.0.1-beta.2", CliVersion{3, 0, 1}, HookMode::Http, "supports"},
        {"1.9.999 (Claude Code)", CliVersion{1, 9, 999}, HookMode::Command, "predates"},
        {"2.0.100", CliVersion{2, 0, 100}, HookMode::Command, "predates"},  // numbers compare, not texts
        {"claude v12.1.5 build", CliVersion{12, 1, 5}, HookMode::Http, "12.1.5"},
        {"2.1", std::nullopt, HookMode::Command, "printed no version"},
        {"", std::nullopt, HookMode::Command, "printed no version"},
        {"2.1.1234567890 (a part too long)", std::nullopt, HookMode::Command, "printed no version"},
        {"Error: 1.2 then 2.1.70", CliVersion{2, 1, 70}, HookMode::Http, "2.1.70"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_cli_version(c.output), c.version);
        const auto choice = choose_hook_mode(CliProbe{"/opt/bin/claude", std::string(c.output), ""});
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos) << choice.reason;
        EXPECT_EQ(choice.cli, "/opt/bin/claude");
    }
}

TEST(ClaudeCli, NoCliOrAFailedOneMeansCommand) {
    auto none = choose_hook_mode(CliProbe{"", std::nullopt, ""});
    EXPECT_EQ(none.mode, HookMode::Command);
    EXPECT_EQ(none.reason, "no claude found on PATH");
    auto failed = choose_hook_mode(CliProbe{"/x/claude", std::nullopt, "exited with status 1"});
    EXPECT_EQ(failed.mode, HookMode::Command);
    EXPECT_EQ(failed.reason, "'/x/claude --version' exited with status 1");
    EXPECT_FALSE(failed.version);
}

TEST(ClaudeCli, ExplicitModesAreKept) {
    for (HookMode m : {HookMode::Command, HookMode::Http, HookMode::None})
        EXPECT_EQ(tavri::server::resolve_hook_mode(m, tavri::Env::at("/nonexistent")).mode, m);
    EXPECT_EQ(tavri::server::parse_hook_mode("auto"), HookMode::Auto);
}

TEST(HookActivity, KeepsTheLatestCallPerHookAndBoundsTheNames) {
    using namespace std::chrono_literals;
    const tavri::Timestamp t0 = tavri::now_utc() - 100s;
    HookActivity activity(t0);
    activity.record("PreToolUse", HookActivity::Via::Command, t0 + 10s);
    activity.record("PreToolUse", HookActivity::Via::Http, t0 + 40s);
    activity.record("", HookActivity::Via::Http, t0);
    activity.record(std::string(65, 'x'), HookActivity::Via::Http, t0);
    const auto j = activity.to_json(t0 + 100s);
    ASSERT_EQ(j["hooks"].size(), 1u);
    EXPECT_EQ(j["hooks"]["PreToolUse"]["count"], 2);
    EXPECT_EQ(j["hooks"]["PreToolUse"]["via"], "http");
    EXPECT_EQ(j["hooks"]["PreToolUse"]["secondsAgo"], 60);
    EXPECT_EQ(j["since"], tavri::format_rfc3339(t0, tavri::UtcSuffix::PlusZero));

    for (std::size_t i = 0; i < 2 * HookActivity::kMaxHookNames; ++i)
        activity.record("Hook" + std::to_string(i), HookActivity::Via::Command, t0 + 50s);
    const auto full = activity.to_json(t0 + 100s);
    EXPECT_EQ(full["hooks"].size(), HookActivity::kMaxHookNames);
    EXPECT_TRUE(full["hooks"].contains("PreToolUse"));
    activity.record("PreToolUse", HookActivity::Via::Command, t0 + 60s);  // known names still count
    EXPECT_EQ(activity.to_json(t0 + 100s)["hooks"]["PreToolUse"]["count"], 3);
}

namespace {

// A stand-in for the CLI: a shell script, or on Windows a batch file (as
// npm installs claude.cmd there) of that name plus ".cmd". Its path.
std::filesystem::path write_cli(const std::filesystem::path& file, const std::string& posix_body,
                                const std::string& batch_body) {
#if defined(_WIN32)
    auto path = file;
    path += ".cmd";
    std::ofstream(path, std::ios::binary) << "@echo off\r\n" << batch_body;
    (void)posix_body;
#else
    const auto& path = file;
    std::ofstream(path) << "#!/bin/sh\n" << posix_body;
    ::chmod(path.c_str(), 0755);
    (void)batch_body;
#endif
    return path;
}

#if defined(_WIN32)
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

}  // namespace

// The CLI is looked up in the Env's variables (TAVRI_CLAUDE_CLI, PATH),
// never in the process's.
TEST(ClaudeCli, TheCliIsFoundOnThePathOfTheEnv) {
    tavri::testing::TempDir dir;
    const auto bin = dir.path / "bin";
    std::filesystem::create_directories(bin);
    std::map<std::string, std::string> found;
    for (const char* name : {"claude", "claude-next"})
        found[name] = write_cli(bin / name, "echo '2.1.70 (Claude Code)'\n", "echo 2.1.70 (Claude Code)\r\n").string();
#if defined(_WIN32)
    // npm's folder on Windows also holds a shell script of the bare name
    // (for Git Bash) beside claude.cmd: not a program Windows can start.
    std::ofstream(bin / "claude") << "#!/bin/sh\nexec node cli.js \"$@\"\n";
#endif
    struct Case {
        const char* what;
        std::map<std::string, std::string, std::less<>> variables;
        HookMode mode;
        std::string cli;
    };
    const Case cases[] = {
        {"claude on the Env's PATH", {{"PATH", (dir.path / "nonexistent").string() + kPathSeparator + bin.string()}},
         HookMode::Http, found["claude"]},
        {"a name in TAVRI_CLAUDE_CLI, looked up on that PATH",
         {{"PATH", bin.string()}, {"TAVRI_CLAUDE_CLI", "claude-next"}}, HookMode::Http, found["claude-next"]},
        {"no PATH in the Env: nothing found", {}, HookMode::Command, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto choice = choose_hook_mode(tavri::Env::at(dir.path, c.variables));
        EXPECT_EQ(choice.mode, c.mode) << choice.reason;
        // (The same file: Windows may spell the extension as PATHEXT does.)
        if (c.cli.empty() || choice.cli.empty())
            EXPECT_EQ(choice.cli, c.cli);
        else
            EXPECT_TRUE(std::filesystem::equivalent(choice.cli, c.cli)) << choice.cli << " is not " << c.cli;
    }
}

// A CLI that hangs is not waited for beyond the limit, and its answer is not
// trusted; one that is not executable is not run.
TEST(ClaudeCli, AHangingOrMissingCliMeansCommandInBoundedTime) {
    tavri::testing::TempDir dir;
    // (ping waits a second between its tries: the batch files' sleep.)
    auto script = write_cli(dir.path / "claude", "sleep 30\necho 2.1.70\n", "ping -n 30 127.0.0.1 >nul\r\necho 2.1.70\r\n");
    const tavri::Env env = tavri::Env::at(dir.path, {{"TAVRI_CLAUDE_CLI", script.string()}});
    const auto start = std::chrono::steady_clock::now();
    const auto hung = choose_hook_mode(env);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hung.mode, HookMode::Command);
    EXPECT_NE(hung.reason.find("gave no answer within 5 s"), std::string::npos) << hung.reason;
    EXPECT_LT(took, tavri::server::kVersionTimeout + std::chrono::seconds(3));

#if defined(_WIN32)
    // A file of no program type (no extension of PATHEXT) is not started.
    script.replace_extension();
    std::filesystem::rename(dir.path / "claude.cmd", script);
    const auto not_executable = choose_hook_mode(tavri::Env::at(dir.path, {{"TAVRI_CLAUDE_CLI", script.string()}}));
#else
    ::chmod(script.c_str(), 0644);
    const auto not_executable = choose_hook_mode(env);
#endif
    EXPECT_EQ(not_executable.mode, HookMode::Command);
    EXPECT_EQ(not_executable.reason, "TAVRI_CLAUDE_CLI=" + script.string() + " names no executable");
}
