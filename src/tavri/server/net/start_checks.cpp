/*
 * Prepares the server's home before anything loads: raises the descriptor limit, takes the home
 * lock, makes the home and sessions directories private, checks that sessions can be saved, and
 * reads or creates the install token. Only a lock held by another server fails the start. Every
 * other problem is told and recorded in the returned StartChecks, and the start goes on.
 */
#include "tavri/server/net/start_checks.h"

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/app/live_limits.h"

namespace tavri::server {

Result<StartChecks, std::string> run_start_checks(const std::filesystem::path& home,
                                                  const std::function<void(std::string_view)>& say) {
    // Notices go to both the operator's console and the log; the descriptor-limit failure below
    // goes to the log only.
    auto tell = [&](const std::string& line) {
        say(line);
        log::warn(line);
    };
    if (auto raised = raise_descriptor_soft_limit(); !raised.ok()) log::warn(raised.error());

    StartChecks out;
    const auto tavri_dir = home / ".tavri";
    auto lock = HomeLock::acquire(tavri_dir);
    if (lock.ok()) {
        out.lock = std::move(*lock);
    } else if (lock.error().held_by_other) {
        return make_err(lock.error().message);
    } else {
        tell(fmt::format("Warning: could not lock {} ({}); another server could share this home", tavri_dir.string(),
                         lock.error().message));
    }

    const auto sessions = tavri_dir / "sessions";
    // Holds the reason sessions cannot be saved: set by ensure_private_dir when the directory
    // cannot be prepared, or by unwritable_reason once it exists.
    std::string why;
    std::size_t changed = make_private(tavri_dir);
    if (ensure_private_dir(sessions, &why)) {
        changed += make_private(sessions);
        if (auto problem = unwritable_reason(sessions)) why = *problem;
    }
    if (changed > 0)
        log::info(fmt::format("Made {} entries under {} private to their owner", changed, tavri_dir.string()));
    if (!why.empty()) {
        out.storage_problem = why;
        tell(fmt::format("Warning: sessions will not be saved: {}", why));
    }
    out.token = load_or_create_install_token(tavri_dir);
    if (!out.token.problem.empty())
        tell(fmt::format("Warning: the install token could not be written to {} ({}); it holds for this run only and "
                         "the hook scripts cannot send it",
                         (tavri_dir / kTokenFileName).string(), out.token.problem));
    return out;
}

}  // namespace tavri::server
