// The session API: list, detail, delete, pause, resume, checkpoints and the
// create answer (sessions are created by ingestion, never by this API).
#pragma once

#include <string>
#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<Route> sessions_routes();

// Removes the session and its file (shared with the replay of the journal);
// true when there was either.
bool remove_session(const AppState& app, const std::string& id);

}  // namespace tavri::server::routes
