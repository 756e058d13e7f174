// Live updates.
//
// GET /ws upgrades to a WebSocket that follows one session's events;
// GET /api/v1/sessions/{id}/stream answers a server-sent-events stream of
// them (an unknown id gives an empty stream); GET /api/v1/stream answers
// the server-wide session feed (session_feed.h).
#pragma once

#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<StreamRoute> live_routes();

}  // namespace tavri::server::routes
