#include "tavri/core/env.h"

#include <string>
#include <utility>

#include "tavri/core/home.h"
#include "tavri/core/platform.h"
#include "tavri/core/text.h"

#if defined(_WIN32)
#include <cstdlib>
#define TAVRI_ENVIRON _environ
#elif defined(__APPLE__)
#include <crt_externs.h>
#define TAVRI_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define TAVRI_ENVIRON environ
#endif

namespace tavri {

Env Env::from_process() {
    Env env;
    env.home = home_dir();
    if (char** entries = TAVRI_ENVIRON) {
        for (; *entries != nullptr; ++entries) {
            const std::string_view entry(*entries);
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            env.variables.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    return env;
}

Env Env::at(std::filesystem::path home, std::map<std::string, std::string, std::less<>> variables) {
    Env env;
    env.home = std::move(home);
    env.variables = std::move(variables);
    return env;
}

std::optional<std::string> Env::get(std::string_view name) const {
    const auto it = variables.find(name);
    if (it == variables.end() || it->second.empty()) return std::nullopt;
    std::string value = it->second;
    if (text::sanitize_utf8(value) != value) return std::nullopt;  // not valid UTF-8: counts as unset
    return value;
}

std::optional<std::filesystem::path> Env::find_program(const std::string& name) const {
    return platform::find_program(name, get("PATH").value_or(""));
}

std::filesystem::path Env::claude_dir() const {
    if (auto p = get("CLAUDE_CONFIG_DIR")) return platform::path_from_utf8(*p);
    return home / ".claude";
}

}  // namespace tavri
