// POST /api/v1/ingest/hook: Claude Code's native HTTP hooks post the raw
// hook input here. The server builds the hook envelope itself and ingests it
// exactly like POST /api/v1/ingest/event, then answers 200 with what
// remediation makes of the interventions this call's detection run chose
// (server/remediation/remediation.h): in the default observe mode always
// the empty object, so the agent goes on as if no hook ran; in advise or
// enforce additional context or a denied tool call. An input without
// `hook_event_name` is answered {} and ingests nothing; any failure is
// answered {} as well.
#pragma once

#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

Response ingest_hook(const AppState& app, const Request& req);

// Ingests the envelope a hook input became and returns the answer for the
// agent (shared with the replay of the journal).
Json apply_hook_envelope(const AppState& app, const Json& envelope);

std::vector<Route> hook_routes();

}  // namespace tavri::server::routes
