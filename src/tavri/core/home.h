// The user's home directory: USERPROFILE when set, else HOME, else (on
// Windows) the profile folder the shell knows, else the current directory
// ("."). A value that is empty or not valid UTF-8 counts as unset; on
// Windows the variables are read as wide text, so a profile name outside
// the ANSI code page is kept. Read once per server or command, by
// Env::from_process() (env.h); everything else takes the folder from an Env.
#pragma once

#include <filesystem>

namespace tavri {

std::filesystem::path home_dir();

}  // namespace tavri
