#include "tavri/server/routes/hook.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/ingest/claude_hook.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/routes/name_check.h"
#include "tavri/server/remediation/remediation.h"
#include "tavri/server/routes/journaled.h"

namespace tavri::server::routes {

Json apply_hook_envelope(const AppState& app, const Json& body) {
    const ingest::HookEnvelope envelope = ingest::read_hook_envelope(body, "unknown");
    ingest::IngestResult result = ingest::ingest_hook_envelope(app, envelope);
    return remediation::hook_answer(app, envelope, result.chosen);
}

Response ingest_hook(const AppState& app, const Request& req) {
    // Claude Code acts on this answer: whatever goes wrong here, the agent
    // gets the empty answer and goes on, never a block by error.
    Json answer = Json::object();
    try {
        if (req.json) {
            const auto now_ms = static_cast<std::uint64_t>(unix_millis(app.env->now()));
            if (auto body = ingest::claude_hook_envelope(*req.json, now_ms, *app.env)) {
                // An input naming no session belongs to none: nothing is
                // ingested, and the agent gets the empty answer as for any
                // other input it cannot use.
                const std::string session_id = json_str(*body, "sessionId").value_or("");
                if (session_id.empty()) return Response::json(answer);
                // Nor does one whose id no session may carry (see
                // name_check.h): it is logged, cut, and dropped.
                if (auto fault = session_id_fault(session_id)) {
                    log::warn(fmt::format("hook input refused: {} session_id={}", *fault, log::value(session_id)));
                    return Response::json(answer);
                }
                Journaled journal(app, {session_id});
                answer = apply_hook_envelope(app, *body);
                journal.commit(JournalKind::Hook, body->dump());
                app.hook_activity->record(json_str(*body, "hookName").value_or(""), HookActivity::Via::Http, app.env->now());
            }
        }
        return Response::json(answer);  // writing the answer can throw too
    } catch (const std::exception& e) {
        log::warn(fmt::format("native hook call failed: {}", e.what()));
    }
    return Response::json(Json::object());
}

std::vector<Route> hook_routes() {
    return {{"POST", "/api/v1/ingest/hook", ingest_hook, /*json_body=*/true}};
}

}  // namespace tavri::server::routes
