// Which project a session works on: the git root of the agent's working
// directory (the nearest directory upwards holding a ".git" entry, a
// directory or a worktree's file), else the working directory itself.
//
// Hook inputs carry the agent's `cwd`. The first hook of a session that
// names one fixes the session's `cwd` and `project`; the file-system walk
// runs outside any lock, once per session (later hooks only look at the
// record to see the project is known).
#pragma once

#include <string>
#include <string_view>

#include "tavri/core/json.h"
#include "tavri/server/store/store.h"

namespace tavri::server {

// The project of a working directory: its git root, else the directory as
// given (lexically normalised, without a trailing separator). Empty for an
// empty or relative path. Only the file system of this machine is asked; a
// directory that does not exist here is its own project.
std::string project_of(std::string_view cwd);

// Sets the session's cwd and project from the hook payload's "cwd" when the
// session has none yet. Nothing when the payload names no directory or the
// session is unknown.
void note_session_project(SessionStore& store, const std::string& session_id, const Json& payload);

}  // namespace tavri::server
