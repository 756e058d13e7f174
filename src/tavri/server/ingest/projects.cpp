#include "tavri/server/ingest/projects.h"

#include <filesystem>
#include <system_error>

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

// Deep enough for any real tree; a path nested further is its own project.
constexpr int kMaxLevels = 64;

}  // namespace

std::string project_of(std::string_view cwd) {
    if (cwd.empty()) return {};
    fs::path dir = fs::path(cwd).lexically_normal();
    if (!dir.is_absolute()) return {};
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();  // "/a/b/" -> "/a/b"
    std::error_code ec;
    fs::path p = dir;
    for (int level = 0; level < kMaxLevels; ++level) {
        if (fs::exists(p / ".git", ec)) return p.string();
        if (p == p.root_path() || !p.has_parent_path()) break;
        p = p.parent_path();
    }
    return dir.string();
}

void note_session_project(SessionStore& store, const std::string& session_id, const Json& payload) {
    const auto cwd = json_str(payload, "cwd");
    if (!cwd || cwd->empty()) return;
    const auto known = store.summary(session_id, [](const SessionSummary& s) { return !s.project.empty(); });
    if (!known || *known) return;
    std::string project = project_of(*cwd);  // the disk, outside any lock
    if (project.empty()) project = *cwd;
    store.write(session_id, [&](SessionState& s) {
        if (!s.project.empty()) return;  // another hook of the session was first
        s.cwd = *cwd;
        s.project = std::move(project);
    });
}

}  // namespace tavri::server
