// The user's home directory: USERPROFILE when set, else HOME, else (on
// Windows) the profile folder the shell knows, else the current directory
// ("."). A value that is empty or not valid UTF-8 counts as unset; on
// Windows the variables are read as wide text, so a profile name outside
// the ANSI code page is kept.
#pragma once

#include <filesystem>

namespace tavri {

std::filesystem::path home_dir();

// Claude Code's configuration folder (settings.json, projects/ with the
// transcripts): CLAUDE_CONFIG_DIR when set (non-empty, valid UTF-8), else
// <home>/.claude.
std::filesystem::path claude_config_dir(const std::filesystem::path& home);

}  // namespace tavri
