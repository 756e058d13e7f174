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

#include <unistd.h>

#include "tavri/core/env.h"

namespace tavri::testing {

// A fresh directory under the system temp dir, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("tavri-test-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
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

// Sets (or, with nullptr, unsets) an environment variable for one scope and
// puts the previous value back afterwards.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        if (const char* o = std::getenv(name.c_str())) old = o;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
};

}  // namespace tavri::testing
