/*
 * Builds an Env either from the running process or from a given home folder and variables, and
 * answers variable lookups. find_program and claude_dir both read through get, so an empty or
 * non-UTF-8 PATH, PATHEXT or CLAUDE_CONFIG_DIR counts as unset there too.
 */
#include "tavri/core/env.h"

#include <algorithm>
#include <string>
#include <utility>

#include "tavri/core/home.h"
#include "tavri/core/platform.h"
#include "tavri/core/text.h"

namespace tavri {

Env Env::from_process() {
    Env env;
    env.home = home_dir();
    // map::emplace does not overwrite, so if a name appears twice the first value is kept.
    for (auto& [name, value] : platform::environment_variables()) env.variables.emplace(std::move(name), std::move(value));
    env.user_name = platform::user_name();
    return env;
}

Env Env::at(std::filesystem::path home, std::map<std::string, std::string, std::less<>> variables) {
    Env env;
    env.home = std::move(home);
    env.variables = std::move(variables);
    return env;
}

std::optional<std::string> Env::get(std::string_view name) const {
    auto it = variables.find(name);
#if defined(_WIN32)
    // Windows spells names in any case ("Path" is PATH).
    if (it == variables.end()) {
        // This runs only after the exact-case lookup fails. The scan returns the first name, in
        // the map's byte order, that matches when ASCII case is ignored.
        const std::string wanted = text::to_lower_ascii(name);
        it = std::find_if(variables.begin(), variables.end(),
                          [&](const auto& v) { return text::to_lower_ascii(v.first) == wanted; });
    }
#endif
    if (it == variables.end() || it->second.empty()) return std::nullopt;
    std::string value = it->second;
    if (text::sanitize_utf8(value) != value) return std::nullopt;  // not valid UTF-8: counts as unset
    return value;
}

std::optional<std::filesystem::path> Env::find_program(const std::string& name) const {
    return platform::find_program(name, get("PATH").value_or(""), get("PATHEXT").value_or(""));
}

std::filesystem::path Env::claude_dir() const {
    if (auto p = get("CLAUDE_CONFIG_DIR")) return platform::path_from_utf8(*p);
    return home / ".claude";
}

}  // namespace tavri
