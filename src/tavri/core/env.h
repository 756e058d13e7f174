// The surroundings the server and the library act in: the user's home
// folder, the environment variables they read and the wall clock.
//
// One Env is made when a server (or a command of the module) starts, with
// Env::from_process(): the only place the process's environment is read
// (the home folder through home_dir(), once). It is then carried (in the
// server's AppState) to every part that needs a folder, a variable or the
// time, so a test makes its own Env over a temp folder and its own
// variables instead of changing the process's HOME, and tests run side by
// side.
//
// Immutable after it is made; safe to share between threads.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/clock.h"

namespace tavri {

struct Env {
    // The user's home folder (~/.tavri and ~/.claude live in it).
    std::filesystem::path home;
    // The environment variables as they were when the Env was made.
    std::map<std::string, std::string, std::less<>> variables;
    // The account name (the span resource's user.name); empty when unknown.
    std::string user_name;
    // The wall clock (now_utc(), which a FixedClock may hold on a thread).
    Clock clock = now_utc;

    // The process's home folder, variables, account name and clock.
    static Env from_process();
    // A home folder and the given variables, nothing from the process.
    static Env at(std::filesystem::path home, std::map<std::string, std::string, std::less<>> variables = {});

    // A variable's value; nothing when it is unset, empty or not valid UTF-8.
    std::optional<std::string> get(std::string_view name) const;
    Timestamp now() const { return clock(); }

    // `name` as a path when it holds a separator, else the first runnable
    // file of that name in the folders of this Env's PATH (on Windows with
    // the extensions of its PATHEXT).
    std::optional<std::filesystem::path> find_program(const std::string& name) const;

    // ~/.tavri: the server's own files.
    std::filesystem::path tavri_dir() const { return home / ".tavri"; }
    // Claude Code's settings and transcripts: CLAUDE_CONFIG_DIR when set,
    // else ~/.claude.
    std::filesystem::path claude_dir() const;
};

using SharedEnv = std::shared_ptr<const Env>;

}  // namespace tavri
