// POST /api/v1/ingest/hook: Claude Code's native HTTP hooks post the raw
// hook input here. The server builds the hook envelope itself and ingests it
// exactly like POST /api/v1/ingest/event, then answers 200 with an empty
// object: nothing in the answer asks Claude Code to block, deny, add
// context or change anything, so the agent goes on as if no hook ran. An
// input without `hook_event_name` is answered the same way and ingests
// nothing.
#pragma once

#include <vector>

#include "tavri/server/app.h"

namespace tavri::server::routes {

Response ingest_hook(const AppState& app, const Request& req);

std::vector<Route> hook_routes();

}  // namespace tavri::server::routes
