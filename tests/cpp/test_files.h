// Helpers shared by the C++ tests: a scratch directory removed on scope
// exit, a home folder with its Env, whole-file reads and writes, and an
// environment variable set for one scope (only for tests of the one place
// that reads the process's variables, Env::from_process).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "tavri/core/platform.h"

#include "tavri/core/env.h"

namespace tavri::testing {

// A fresh directory under the system temp dir, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("tavri-test-" + std::to_string(rd()) + "-" + std::to_string(platform::process_id()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// A fresh home folder and an Env over it (no variables), shared as the
// server's AppState carries it: whatever a test's server writes under its
// home stays in the folder, removed afterwards.
struct TempEnv {
    TempDir home;
    SharedEnv env = std::make_shared<const Env>(Env::at(home.path));
};
// An Env over a folder the test already has.
inline SharedEnv env_at(const std::filesystem::path& home) { return std::make_shared<const Env>(Env::at(home)); }

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Sets (or, with nullptr, unsets) a variable of the process environment;
// the value is UTF-8. On Windows the C runtime's wide _wputenv_s, which
// also sets the system's copy that platform::environment_variable reads
// (the text converted as paths are); an empty value unsets there.
inline void set_env(const std::string& name, const char* value) {
#if defined(_WIN32)
    ::_wputenv_s(platform::path_from_utf8(name).c_str(), platform::path_from_utf8(value ? value : "").c_str());
#else
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
#endif
}

// Sets (or, with nullptr, unsets) an environment variable for one scope and
// puts the previous value back afterwards.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, const char* value) : name(std::move(n)), old(platform::environment_variable(name.c_str())) {
        set_env(name, value);
    }
    ~EnvVar() { set_env(name, old ? old->c_str() : nullptr); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
};

}  // namespace tavri::testing
