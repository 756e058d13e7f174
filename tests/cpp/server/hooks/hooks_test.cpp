// Hook installation: port file, hook scripts and the Claude Code settings
// merge, all under a temporary home directory.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "tavri/core/env.h"
#include "tavri/core/json.h"
#include "tavri/core/log.h"
#include "tavri/core/platform.h"
#include "tavri/server/app/assets.h"
#include "tavri/server/hooks/hooks.h"
#include "tavri/version.h"

namespace fs = std::filesystem;
using tavri::Json;
using tavri::server::hook_commands;
using tavri::server::setup_hooks;

namespace {

// The twelve hook events the installer must register. A fresh install must produce exactly this
// many keys under "hooks", and each merge case expects every event other than the one under test
// to hold only the installer group.
const std::vector<std::string> kEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",  "PostToolUse",
    "PostToolUseFailure", "SessionEnd", "Stop",        "PreCompact",
    "PostCompact",  "SubagentStart",    "SubagentStop", "Notification"};

// Copies the whole file as bytes, so tests can compare exact text. If the file cannot be opened,
// nothing is copied and the result is an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates any missing parent folders first, so a test can seed settings before the installer has
// made ".claude". Binary mode writes the given bytes unchanged, including the empty content of one
// unmergeable case.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A path as the hook commands spell it: forward slashes only.
std::string command_path(const fs::path& p) {
    // Converts to UTF-8 so the result compares with JSON strings, then turns every backslash into
    // a slash. For example, "C:\Users\me\.tavri" becomes "C:/Users/me/.tavri".
    std::string s = tavri::platform::path_to_utf8(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Makes `link` a symbolic link to `target`; false where the system does
// not let this process make one (Windows without Developer Mode or
// administrator rights).
bool make_symlink(const fs::path& target, const fs::path& link) {
    // The error_code overload keeps a refused link from throwing. REQUIRE_SYMLINK turns that false
    // into a skipped test rather than a failure.
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
}
// GTEST_SKIP returns from the test body, so nothing after this statement runs when the link could
// not be made.
#define REQUIRE_SYMLINK(target, link) \
    if (!make_symlink(target, link)) GTEST_SKIP() << "symbolic links cannot be made here (Windows: Developer Mode)"

// Gives each test its own empty home folder under the system temp directory and copies the shared
// logger's output into log_, so tests can assert on warnings. TearDown undoes both steps.
class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random number plus the process id keeps parallel runs apart. If the folder already
        // exists, create_directory returns false and the setup fails instead of reusing someone
        // else's files.
        home_ = fs::temp_directory_path() / ("tavri-hooks-" + std::to_string(std::random_device{}()) + "-" +
                                             std::to_string(tavri::platform::process_id()));
        ASSERT_TRUE(fs::create_directory(home_)) << home_;
        // A home of its own; the process's PATH, so node is found as it
        // would be for the user.
        env_ = env_at(home_);

        // The sink writes into log_. Adding it to the shared logger is what lets logged() see the
        // installer's messages.
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        tavri::log::logger()->sinks().push_back(sink_);
    }
    void TearDown() override {
        // Removes only the sink this fixture added, before log_ is destroyed with the fixture.
        // remove_all takes an error_code, so a file it cannot delete does not throw during
        // teardown.
        auto& sinks = tavri::log::logger()->sinks();
        std::erase(sinks, sink_);
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // The default settings location for this home. When CLAUDE_CONFIG_DIR is set, this path must
    // stay absent.
    fs::path settings_path() const { return home_ / ".claude" / "settings.json"; }
    // Throws if the file is not valid JSON, so it is only used where a merge is expected to have
    // written one.
    Json settings() const { return Json::parse(read_text(settings_path())); }
    std::string logged() const { return log_.str(); }

    // The group the installer adds, for this home and port.
    Json own_group(std::uint16_t port) const {
        // Builds the expected group with the same hook_commands call the installer uses. The
        // expectation therefore follows whichever command this machine yields: an absolute node
        // path, a bare node, or PowerShell. The group has an empty matcher and one command hook.
        auto c = hook_commands(env_, port);
        return Json{{"matcher", ""}, {"hooks", Json::array({Json{{"type", "command"}, {"command", c.chosen()}}})}};
    }

    // `home` as the home folder, with the process's PATH and `variables`.
    static tavri::Env env_at(const fs::path& home, std::map<std::string, std::string, std::less<>> variables = {}) {
        // PATH is the only value taken from the process, and emplace does not replace a PATH the
        // caller already gave. Every other variable the Env sees comes from the map.
        if (auto path = tavri::platform::environment_variable("PATH")) variables.emplace("PATH", *path);
        return tavri::Env::at(home, std::move(variables));
    }

    fs::path home_;
    tavri::Env env_;
    std::ostringstream log_;

private:
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The Node.js script names the package version in its User-Agent; the
// version is filled in when the script is embedded.
TEST(HookScripts, EmbeddedNodeScriptCarriesThePackageVersion) {
    // The script is looked up among the embedded assets, not on disk. The test stops at once if it
    // is absent.
    auto script = tavri::assets::find("observe_hook.mjs");
    ASSERT_TRUE(script);
    const std::string text(*script);
    // The version must appear inside the quoted User-Agent text, and the placeholder must be gone.
    // Together these show the substitution happened when the script was embedded.
    EXPECT_NE(text.find(std::string("'Tavri-Observe/") + tavri::kTavriVersion + "'"), std::string::npos);
    EXPECT_EQ(text.find("@TAVRI_VERSION@"), std::string::npos);
}

TEST_F(HooksTest, FreshInstallWritesPortFileScriptsAndAllTwelveEvents) {
    // Runs against an empty home, so the port file, both scripts and the settings file are all
    // created from nothing.
    setup_hooks(env_, 4321);

    // The port file holds only the digits, with no newline.
    EXPECT_EQ(read_text(home_ / ".tavri" / "port"), "4321");
    for (const char* name : {"observe_hook.mjs", "observe_hook.ps1"}) {
        auto asset = tavri::assets::find(name);
        ASSERT_TRUE(asset) << name;
        EXPECT_FALSE(asset->empty()) << name;
        // Each script on disk must equal its embedded asset byte for byte.
        EXPECT_EQ(read_text(home_ / ".tavri" / name), std::string(*asset)) << name;
    }

    const std::string text = read_text(settings_path());
    Json s = Json::parse(text);
    // The raw text must equal a two-space dump of its own parse. A compact or differently indented
    // file would fail this check.
    EXPECT_EQ(text, s.dump(2));  // pretty, two spaces, sorted keys
    // A fresh settings object gets nothing but the "hooks" key.
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s["hooks"].size(), kEvents.size());
    const std::string dir = command_path(home_ / ".tavri");
    for (const auto& ev : kEvents) {
        ASSERT_EQ(s["hooks"][ev], Json::array({own_group(4321)})) << ev;
    }
    // One command per event: Node.js by its absolute path where it is
    // installed; on Windows without it PowerShell.
    ASSERT_EQ(s["hooks"]["Stop"][0]["hooks"].size(), 1u);
    const std::string command = s["hooks"]["Stop"][0]["hooks"][0]["command"];
    // Whether node is found on the Env's PATH decides which command form is expected below.
    const bool node = env_.find_program("node").has_value();
#if defined(_WIN32)
    if (!node) {
        EXPECT_EQ(command, "powershell -NoProfile -ExecutionPolicy Bypass -File \"" + dir +
                               "/observe_hook.ps1\" -Port 4321");
    }
#endif
    // The Node.js form is checked when node was found, and also when the command is not
    // PowerShell, which is POSIX without node. With node, the command starts with a quote because
    // the absolute path is one quoted word; without it, the command starts with a bare "node ".
    if (node || command.rfind("powershell ", 0) != 0) {
        EXPECT_EQ(command.rfind(node ? "\"" : "node ", 0), 0u) << command;
        EXPECT_NE(command.find(" \"" + dir + "/observe_hook.mjs\" --port 4321"), std::string::npos) << command;
    }
    EXPECT_NE(logged().find("Tavri hooks registered for port 4321"), std::string::npos);
}

// One merge scenario: the event it touches, that event's JSON before setup_hooks, and the expected
// JSON after it.
struct MergeCase {
    const char* name;
    const char* event;
    const char* before;  // value of hooks[event] before the merge
    // Expected value afterwards; "$N" stands for the installer's hook
    // object and "$G" for the installer group.
    const char* after;
};

// Replaces placeholder strings at any depth. "$G" becomes the whole installer group and "$N"
// becomes its first hook object, so ["x","$G"] turns into ["x",{"matcher":"",...}]. items() walks
// arrays and objects alike, so both recurse the same way.
Json expand(const Json& v, const Json& group) {
    if (v.is_string()) {
        if (v == "$G") return group;
        if (v == "$N") return group["hooks"][0];
        return v;
    }
    if (v.is_array() || v.is_object()) {
        Json out = v;
        for (auto& [k, e] : out.items()) e = expand(e, group);
        return out;
    }
    return v;
}

TEST_F(HooksTest, MergesIntoExistingGroupsWithoutDisturbingThem) {
    // The cases show how the merge treats each shape of existing groups. A matcher group is kept
    // and the installer group is appended after it. The first empty-matcher group receives the
    // hook object. A former pair of observe_hook commands for the same port collapses into the one
    // current command. An observe_hook command naming another home and port counts as present and
    // is left as is.
    const MergeCase cases[] = {
        {"matcher group kept, ours appended after it", "PreToolUse",
         R"([{"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]}])",
         R"([{"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]},"$G"])"},
        {"empty-matcher group of another tool gets our command", "Stop",
         R"([{"matcher":"","hooks":[{"type":"command","command":"notify-send done"}]}])",
         R"([{"matcher":"","hooks":[{"type":"command","command":"notify-send done"},"$N"]}])"},
        {"the former pair of commands becomes the one command", "PostToolUse",
         R"([{"matcher":"","hooks":[{"type":"command","command":"x"},)"
         R"({"type":"command","command":"node /h/.tavri/observe_hook.mjs --port 3000"},)"
         R"({"type":"command","command":"powershell -NoProfile -File /h/.tavri/observe_hook.ps1 -Port 3000"}]}])",
         R"([{"matcher":"","hooks":[{"type":"command","command":"x"},"$N"]}])"},
        {"earlier installation on another port is left alone", "Stop",
         R"([{"matcher":"","hooks":[{"type":"command","command":"node /old/.tavri/observe_hook.mjs --port 3007"}]}])",
         R"([{"matcher":"","hooks":[{"type":"command","command":"node /old/.tavri/observe_hook.mjs --port 3007"}]}])"},
        {"only the first empty-matcher group is used", "SessionEnd",
         R"([{"matcher":"","hooks":[]},{"matcher":"","hooks":[{"command":"x"}]}])",
         R"([{"matcher":"","hooks":["$N"]},{"matcher":"","hooks":[{"command":"x"}]}])"},
        {"a group without matcher is not the empty matcher", "Notification",
         R"([{"hooks":[{"type":"command","command":"beep"}]}])",
         R"([{"hooks":[{"type":"command","command":"beep"}]},"$G"])"},
        {"empty array gets our group", "PreCompact", R"([])", R"(["$G"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The merge must keep the unrelated keys around the event ("model", "permissions") and an
        // unknown hook key ("CustomThing") intact.
        Json initial = {{"model", "opus"},
                        {"permissions", {{"allow", {"Bash(ls:*)"}}}},
                        {"hooks", {{c.event, Json::parse(c.before)},
                                   {"CustomThing", Json::array({{{"matcher", "x"}}})}}}};
        // The settings file is rewritten for every case, so each case starts from its own file
        // rather than from the previous merge.
        write_text(settings_path(), initial.dump());

        setup_hooks(env_, 3000);

        Json s = settings();
        EXPECT_EQ(s["hooks"][c.event], expand(Json::parse(c.after), own_group(3000)));
        EXPECT_EQ(s["model"], "opus");
        EXPECT_EQ(s["permissions"], initial["permissions"]);
        EXPECT_EQ(s["hooks"]["CustomThing"], initial["hooks"]["CustomThing"]);
        for (const auto& ev : kEvents) {
            if (ev != c.event) EXPECT_EQ(s["hooks"][ev], Json::array({own_group(3000)})) << ev;
        }
        // Twelve events plus CustomThing: nothing is removed, and nothing is added beyond the
        // known events.
        EXPECT_EQ(s["hooks"].size(), kEvents.size() + 1);  // + CustomThing
    }
}

TEST_F(HooksTest, SecondRunChangesNothingEvenOnAnotherPort) {
    write_text(settings_path(),
               R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a"}]}]}})");
    // The seeded Bash matcher group makes the first run a real merge rather than a fresh write.
    setup_hooks(env_, 3000);
    const std::string once = read_text(settings_path());
    setup_hooks(env_, 3000);
    EXPECT_EQ(read_text(settings_path()), once);
    // A run on another port leaves the settings bytes as the first run wrote them. Only the port
    // file takes the new number.
    setup_hooks(env_, 3005);
    EXPECT_EQ(read_text(settings_path()), once);
    EXPECT_EQ(read_text(home_ / ".tavri" / "port"), "3005");
}

TEST_F(HooksTest, UnmergeableSettingsFileIsLeftByteForByte) {
    // Files that are unparsable, empty, not an object at the top, or have a non-object "hooks".
    // Each must be left exactly as written.
    const char* files[] = {
        "{\"hooks\": {",          // unparsable
        "",                       // empty file
        "[1, 2, 3]",              // top level not an object
        "\"just text\"",
        "{\"hooks\": []}",        // hooks not an object
        "{\"hooks\": \"none\"}",
    };
    for (const char* content : files) {
        SCOPED_TRACE(content);
        write_text(settings_path(), content);
        // Clears the captured log, so each case's warning is checked on its own.
        log_.str("");

        setup_hooks(env_, 3100);

        EXPECT_EQ(read_text(settings_path()), content);
        // The text "warn" somewhere in the captured output marks the warning. The registration
        // message must be absent.
        EXPECT_NE(logged().find("warn"), std::string::npos) << logged();
        EXPECT_EQ(logged().find("hooks registered"), std::string::npos) << logged();
        // The rest of the installation still happens.
        EXPECT_EQ(read_text(home_ / ".tavri" / "port"), "3100");
        EXPECT_TRUE(fs::exists(home_ / ".tavri" / "observe_hook.mjs"));
    }
    // No temporary file is left beside the settings.
    std::size_t entries = 0;
    // Only settings.json may remain in .claude, so giving up on a merge must leave no temporary
    // file behind.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_ / ".claude")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(HooksTest, EventsOfTheWrongShapeAreSkippedOthersMerged) {
    // Three malformed events: Stop is an object instead of an array, PreToolUse's group has a
    // string for "hooks", and SessionStart's group has no "hooks" key at all.
    Json initial = {{"hooks",
                     {{"Stop", {{"matcher", ""}}},
                      {"PreToolUse", Json::array({{{"matcher", ""}, {"hooks", "oops"}}})},
                      {"SessionStart", Json::array({{{"matcher", ""}}})}}}};
    write_text(settings_path(), initial.dump());

    setup_hooks(env_, 3000);

    Json s = settings();
    for (const char* ev : {"Stop", "PreToolUse", "SessionStart"}) {
        EXPECT_EQ(s["hooks"][ev], initial["hooks"][ev]) << ev;
    }
    EXPECT_EQ(s["hooks"]["PostToolUse"], Json::array({own_group(3000)}));
    // Exactly twelve keys: the three malformed events kept as they were, plus the other nine
    // added.
    EXPECT_EQ(s["hooks"].size(), kEvents.size());
    EXPECT_NE(logged().find("Stop"), std::string::npos);
    EXPECT_NE(logged().find("PreToolUse"), std::string::npos);
}

TEST_F(HooksTest, ScriptWriteFailureIsWarnedAndNothingIsRegistered) {
    // A directory sitting at the JS script's path makes writing that script fail.
    fs::create_directories(home_ / ".tavri" / "observe_hook.mjs");  // a directory in the way

    // With the mode given explicitly, install_hooks reports failure by returning false.
    EXPECT_FALSE(tavri::server::install_hooks(env_, 3000, tavri::server::HookMode::Command));

    EXPECT_NE(logged().find("Could not write JS hook: "), std::string::npos) << logged();
    EXPECT_EQ(logged().find("Could not write PS1 hook"), std::string::npos);
    EXPECT_NE(logged().find("Hooks not registered: their scripts could not be written"), std::string::npos);
    // The PowerShell script is still written, so one failed script does not stop the other.
    // Registration, however, is skipped.
    EXPECT_EQ(read_text(home_ / ".tavri" / "observe_hook.ps1"),
              std::string(*tavri::assets::find("observe_hook.ps1")));
    // A command running a missing script is never registered.
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(HooksTest, SymlinkedSettingsAreUpdatedAtTheirTarget) {
    // The real settings live elsewhere; settings_path() is made a link pointing at them.
    const fs::path real = home_ / "dotfiles" / "claude.json";
    write_text(real, R"({"theme":"dark"})");
    fs::create_directories(settings_path().parent_path());
    REQUIRE_SYMLINK(real, settings_path());

    setup_hooks(env_, 3000);

    // The link survives the merge: the new content goes to the target, and the link is not
    // replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(settings_path()));
    Json s = Json::parse(read_text(real));
    EXPECT_EQ(s["theme"], "dark");
    EXPECT_EQ(s["hooks"]["Stop"], Json::array({own_group(3000)}));
}

// The command per system: Node.js by absolute path where found, PowerShell
// on Windows without it; every path one quoted word with forward slashes.
TEST(HookCommands, OneQuotedCommandChosenPerSystem) {
    using tavri::server::HookShell;
    struct Case {
        const char* name;
        fs::path dir;
        HookShell shell;
        std::optional<fs::path> node;
        std::uint16_t port;
        // The exact command string expected from the chosen() call.
        const char* chosen;
    };
    // Paths with spaces, the highest port number 65535, and shell-special characters. In the last
    // case, `$`, backtick and `"` are escaped with a backslash inside the double-quoted POSIX
    // word.
    const Case cases[] = {
        {"windows home with a space, node installed", fs::path("C:\\Users\\John Smith") / ".tavri", HookShell::Windows,
         fs::path("C:\\Program Files\\nodejs\\node.exe"), 3000,
         R"("C:/Program Files/nodejs/node.exe" "C:/Users/John Smith/.tavri/observe_hook.mjs" --port 3000)"},
        {"windows without node runs PowerShell", fs::path("C:\\Users\\John Smith") / ".tavri", HookShell::Windows,
         std::nullopt, 3000,
         R"(powershell -NoProfile -ExecutionPolicy Bypass -File "C:/Users/John Smith/.tavri/observe_hook.ps1" -Port 3000)"},
        {"macOS with node from Homebrew", fs::path("/Users/dev/.tavri"), HookShell::Posix,
         fs::path("/opt/homebrew/bin/node"), 65535,
         R"("/opt/homebrew/bin/node" "/Users/dev/.tavri/observe_hook.mjs" --port 65535)"},
        {"POSIX without node never falls back to PowerShell", fs::path("/home/dev/.tavri"), HookShell::Posix,
         std::nullopt, 3000, R"(node "/home/dev/.tavri/observe_hook.mjs" --port 3000)"},
        {"shell specials in a POSIX path stay literal", fs::path("/home/a$b`c\"d/.tavri"), HookShell::Posix,
         fs::path("/usr/bin/node"), 3000,
         R"("/usr/bin/node" "/home/a\$b\`c\"d/.tavri/observe_hook.mjs" --port 3000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This overload takes the folder, port, shell kind and node path directly, so every
        // system's command form is checked on any host.
        EXPECT_EQ(hook_commands(c.dir, c.port, c.shell, c.node).chosen(), c.chosen);
    }
}

// The command this system's installer writes, from a real PATH in real
// folders: Node.js by the absolute path found on the Env's PATH (node.exe
// through PATHEXT on Windows), else PowerShell on Windows and a bare node
// elsewhere; a home with a space is one quoted word.
TEST_F(HooksTest, TheCommandIsChosenFromTheEnvPathOfThisSystem) {
    // The home and bin folder names contain spaces, so quoting is tested on real paths.
    const fs::path home = home_ / "John Smith";
    const fs::path bin = home_ / "node bin", empty = home_ / "empty";
    fs::create_directories(bin);
    fs::create_directories(empty);
#if defined(_WIN32)
    const fs::path node = bin / "node.exe";
    // On Windows, node.exe only has to exist with an extension from PATHEXT; the test never runs
    // it. The extensionless "node" beside it must be ignored.
    write_text(node, "MZ");
    write_text(bin / "node", "#!/bin/sh\n");  // a file of no program type is never taken
#else
    const fs::path node = bin / "node";
    write_text(node, "#!/bin/sh\n");
    // On POSIX, node is only taken if it can be executed; owner_all gives the owner read, write
    // and execute.
    fs::permissions(node, fs::perms::owner_all);
#endif
    const std::string scripts = command_path(home / ".tavri");

    // The Env's PATH holds only the bin folder, so the command must name node by its absolute
    // path, quoted.
    auto with_node = hook_commands(tavri::Env::at(home, {{"PATH", tavri::platform::path_to_utf8(bin)}}), 3000);
    EXPECT_EQ(with_node.chosen(), "\"" + command_path(node) + "\" \"" + scripts + "/observe_hook.mjs\" --port 3000");

    // The Env's PATH holds only an empty folder, so node is not found.
    auto without = hook_commands(tavri::Env::at(home, {{"PATH", tavri::platform::path_to_utf8(empty)}}), 3000);
#if defined(_WIN32)
    EXPECT_EQ(without.chosen(),
              "powershell -NoProfile -ExecutionPolicy Bypass -File \"" + scripts + "/observe_hook.ps1\" -Port 3000");
#else
    EXPECT_EQ(without.chosen(), "node \"" + scripts + "/observe_hook.mjs\" --port 3000");
#endif
}

// CLAUDE_CONFIG_DIR moves the settings file; the home keeps the scripts.
TEST_F(HooksTest, ClaudeConfigDirHoldsTheSettings) {
    const fs::path config = home_ / "elsewhere";
    // Only CLAUDE_CONFIG_DIR is added; the home stays the same.
    env_ = env_at(home_, {{"CLAUDE_CONFIG_DIR", config.string()}});
    setup_hooks(env_, 3000);
    EXPECT_FALSE(fs::exists(settings_path()));
    Json s = Json::parse(read_text(config / "settings.json"));
    EXPECT_EQ(s["hooks"]["Stop"], Json::array({own_group(3000)}));
    EXPECT_TRUE(fs::exists(home_ / ".tavri" / "observe_hook.mjs"));
    // hooks_status reports the settings path it uses, which is the moved one.
    EXPECT_EQ(tavri::server::hooks_status(env_)["settings"], (config / "settings.json").string());
}

TEST_F(HooksTest, BackslashesOfTheHomeAreConvertedInCommands) {
    // One directory whose name holds a backslash (POSIX); two folders on Windows.
    const fs::path profile = home_ / "Users\\me";
    env_ = env_at(profile);

    setup_hooks(env_, 3000);

    EXPECT_EQ(read_text(profile / ".tavri" / "port"), "3000");
    // Nothing is written under the fixture's own home; the Env's home is the only base used.
    EXPECT_FALSE(fs::exists(home_ / ".tavri"));
    Json s = Json::parse(read_text(profile / ".claude" / "settings.json"));
    // The Node.js script, or PowerShell's on Windows without node.
    const std::string command = s["hooks"]["SessionStart"][0]["hooks"][0]["command"];
    // Every backslash becomes a slash, so on both systems the command contains
    // ".../Users/me/.tavri/observe_hook.".
    EXPECT_NE(command.find("\"" + command_path(home_) + "/Users/me/.tavri/observe_hook."), std::string::npos) << command;
    EXPECT_EQ(command.find('\\'), std::string::npos) << command;
}

TEST_F(HooksTest, SettingsKeepModeAndOwnerAndUnwritableOnesAreReported) {
    // (On Windows a file is read-only or not: the write bits stand for it.)
    struct Case {
        const char* what;
        fs::perms mode;
        bool merged;
    };
    const Case cases[] = {
        {"private file holding keys", fs::perms(0600), true},
        {"group readable", fs::perms(0640), true},
        {"world readable", fs::perms(0644), true},
        {"read-only for everyone", fs::perms(0444), false},
        {"read-only, owner only", fs::perms(0400), false},
    };
    // A settings file with a private value, so the tests can show a merge keeps it and the file's
    // mode stays unchanged.
    const std::string before = R"({"env": {"ANTHROPIC_API_KEY": "sk-secret"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Makes the file writable before removing it, because Windows will not delete a read-only
        // file. On the first pass no file exists yet, and the error_code overloads absorb the
        // failures.
        fs::permissions(settings_path(), fs::perms(0600), ec);  // (Windows removes no read-only file)
        fs::remove(settings_path(), ec);
        write_text(settings_path(), before);
        // The mode is set after writing, so the installer meets it as given.
        fs::permissions(settings_path(), c.mode);
        log_.str("");

        setup_hooks(env_, 3000);

        // On POSIX every mode bit must survive the rewrite; on Windows only the owner-write bit is
        // compared.
        const fs::perms after = fs::status(settings_path()).permissions();
#if defined(_WIN32)
        EXPECT_EQ(after & fs::perms::owner_write, c.mode & fs::perms::owner_write);
#else
        EXPECT_EQ(after, c.mode);
#endif
        // Writable files are merged with their other keys kept. Read-only ones stay byte for byte,
        // with a warning mentioning "read-only" and no registration message.
        if (c.merged) {
            EXPECT_EQ(settings()["hooks"]["Stop"], Json::array({own_group(3000)}));
            EXPECT_EQ(settings()["env"]["ANTHROPIC_API_KEY"], "sk-secret");
            EXPECT_NE(logged().find("Tavri hooks registered for port 3000"), std::string::npos) << logged();
        } else {
            EXPECT_EQ(read_text(settings_path()), before);
            EXPECT_NE(logged().find("read-only"), std::string::npos) << logged();
            EXPECT_EQ(logged().find("hooks registered"), std::string::npos) << logged();
        }
    }
    fs::permissions(settings_path(), fs::perms(0600));  // (so that the folder can be removed on Windows)
#if !defined(_WIN32)
    // Only root can chown. The rewrite must keep a foreign owner, group and the 0600 mode, not
    // hand the file to the running user.
    if (::geteuid() == 0) {  // only root may hand a file to another owner
        ASSERT_EQ(::chmod(settings_path().c_str(), 0600), 0);
        ASSERT_EQ(::chown(settings_path().c_str(), 4242, 4343), 0);
        setup_hooks(env_, 3000);
        struct stat st {};
        ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
#endif
    // No temporary file is left beside the settings.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_ / ".claude")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(HooksTest, FailedSettingsWriteIsLoggedAsNotRegistered) {
    // The settings file is a link into a folder that does not exist: reading
    // finds nothing, writing cannot create the file.
    fs::create_directories(settings_path().parent_path());
    // The link's target is in a folder that does not exist, so reading finds nothing and creating
    // the file fails.
    REQUIRE_SYMLINK(home_ / "gone" / "claude.json", settings_path());

    setup_hooks(env_, 3000);

    EXPECT_NE(logged().find("Could not write Claude Code settings"), std::string::npos) << logged();
    EXPECT_NE(logged().find("hooks not registered"), std::string::npos) << logged();
    EXPECT_EQ(logged().find("Tavri hooks registered"), std::string::npos) << logged();
    // The failed write leaves the link in place, and the port file is still written.
    EXPECT_TRUE(fs::is_symlink(settings_path()));
    EXPECT_EQ(read_text(home_ / ".tavri" / "port"), "3000");
}

TEST_F(HooksTest, DeeplyNestedSettingsAreLeftAloneWithAWarning) {
    // Both depths are rejected while 200 levels merge, so the nesting limit lies between 200 and
    // 300. The 100000 case must end with a warning, not a crash.
    for (std::size_t depth : {100000u, 300u}) {
        SCOPED_TRACE(depth);
        const std::string text =
            "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"hooks\": {}}";
        write_text(settings_path(), text);
        log_.str("");

        setup_hooks(env_, 3000);

        EXPECT_EQ(read_text(settings_path()), text);
        // The substring keeps a failure message short if the log holds long text.
        EXPECT_NE(logged().find("nested"), std::string::npos) << logged().substr(0, 300);
        EXPECT_EQ(logged().find("hooks registered"), std::string::npos);
    }
    // Nesting within the limit merges as usual.
    write_text(settings_path(), "{\"deep\": " + std::string(200, '[') + std::string(200, ']') + "}");
    setup_hooks(env_, 3000);
    EXPECT_EQ(settings()["hooks"]["Stop"], Json::array({own_group(3000)}));
}

TEST_F(HooksTest, NumbersAreWrittenBackExactlyAsTheyWereRead) {
    // Integers past 64-bit range, extra decimal digits, exponents, trailing zeros and negative
    // zero. None of these survive a round trip through a double or an int64 unchanged.
    const char* numbers[] = {
        "12300000000000000000000",              // above 2^64
        "18446744073709551616",                 // 2^64
        "18446744073709551615",                 // the largest unsigned 64-bit
        "-9223372036854775809",                 // below the smallest signed 64-bit
        "3.14159265358979323846264338327950",  // more digits than a double keeps
        "1.5e3", "1E-7", "2.50", "-0.0", "0.1", "7", "-12",
    };
    for (const char* n : numbers) {
        SCOPED_TRACE(n);
        write_text(settings_path(),
                   std::string("{\"limits\": {\"n\": ") + n + "}, \"list\": [" + n + ", {\"m\": " + n + "}]}");

        setup_hooks(env_, 3000);

        const std::string text = read_text(settings_path());
        // Each number must reappear exactly as written at its place in the two-space layout. "n"
        // is the last key of "limits" and ends its line; the first item of "list" sits on its own
        // line indented by four spaces.
        EXPECT_NE(text.find(std::string("\"n\": ") + n + "\n"), std::string::npos) << text.substr(0, 200);
        EXPECT_NE(text.find(std::string("\"m\": ") + n + "\n"), std::string::npos);
        EXPECT_NE(text.find(std::string("\"list\": [\n    ") + n + ",\n"), std::string::npos);
        // No wrapper key named "raw-number" may appear in the written text.
        EXPECT_EQ(text.find("raw-number"), std::string::npos);
        EXPECT_EQ(settings()["hooks"]["Stop"], Json::array({own_group(3000)}));
    }
}

TEST_F(HooksTest, StaleTemporaryFilesOfKilledWritesAreRemoved) {
    fs::create_directories(home_ / ".tavri");
    // Paired with whether the installer must delete each file. Names following the installer's
    // temporary pattern, both the current and the earlier form, must go; "settings.json.tmp" must
    // stay.
    const std::vector<std::pair<fs::path, bool>> files = {
        {home_ / ".claude" / "settings.json.tavri-0123abcd-0123-4123-8123-0123456789ab.tmp", true},  // earlier name
        {home_ / ".claude" / ".settings.json.tavri-2147483646-0123456789abcdef.tmp", true},
        {home_ / ".tavri" / ".port.tavri-2147483646-0123456789abcdef.tmp", true},
        {home_ / ".claude" / "settings.json.tmp", false},  // not ours
    };
    // The files are backdated an hour, so they count as left over by a killed write rather than
    // belonging to one in progress.
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& [p, stale] : files) {
        write_text(p, "{\"partial");
        fs::last_write_time(p, hour_ago);
    }

    setup_hooks(env_, 3000);

    // Each file must exist afterwards exactly when it was not marked stale.
    for (const auto& [p, stale] : files) EXPECT_EQ(fs::exists(p), !stale) << p;
}

}  // namespace
