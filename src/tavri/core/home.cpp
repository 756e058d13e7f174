/*
 * Picks the home directory from USERPROFILE, then HOME, then the shell's profile folder, else the
 * relative path ".".
 */
#include "tavri/core/home.h"

#include <optional>
#include <string>

#include "tavri/core/platform.h"
#include "tavri/core/text.h"

namespace tavri {

namespace {
// Rejects a value that sanitising would change, so home_dir falls through to its next source.
std::optional<std::string> env_text(const char* name) {
    auto v = platform::environment_variable(name);
    if (!v || text::sanitize_utf8(*v) != *v) return std::nullopt;  // unset, empty or not valid UTF-8
    return v;
}
}  // namespace

std::filesystem::path home_dir() {
    if (auto p = env_text("USERPROFILE")) return platform::path_from_utf8(*p);
    if (auto p = env_text("HOME")) return platform::path_from_utf8(*p);
    if (auto p = platform::shell_profile_folder()) return *p;
    return ".";
}

}  // namespace tavri
