// The session API: list, detail, delete, pause, resume, checkpoints and the
// create answer (sessions are created by ingestion, never by this API).
#pragma once

#include <vector>

#include "tavri/server/app.h"

namespace tavri::server::routes {

std::vector<Route> sessions_routes();

}  // namespace tavri::server::routes
