#include "tavri/server/routes/hook.h"

#include <chrono>

#include "tavri/server/ingest/claude_hook.h"
#include "tavri/server/ingest/envelope.h"

namespace tavri::server::routes {

Response ingest_hook(const AppState& app, const Request& req) {
    if (req.json) {
        const auto now_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (auto envelope = ingest::claude_hook_envelope(*req.json, now_ms)) {
            (void)ingest::ingest_hook_envelope(app, *envelope);
        }
    }
    return Response::json(Json::object());
}

std::vector<Route> hook_routes() {
    return {{"POST", "/api/v1/ingest/hook", ingest_hook, /*json_body=*/true}};
}

}  // namespace tavri::server::routes
