// The session list at scale: search, filters, sort and paging for
// GET /api/v1/sessions, and the richer entry those answers and the
// server-wide session feed carry.
//
// A request without any of the query parameters below is answered as it
// always was (every session, newest first, the plain list entry); this file
// is only for requests that name at least one of them:
//
//   q        case-insensitive text searched in the task, id and project
//   project  exact project (server/projects.h)
//   status   exact status word ("running", "completed", ...)
//   sort     a column, "-" in front for descending: id, task, project,
//            model, start, duration, status, calls, tokens, cost, findings,
//            health, activity (default "-start": newest first)
//   offset   rows to skip (default 0)
//   limit    rows to answer, 1 to 1000 (default: all)
//
// Sorting and filtering work on small copies taken under one read lock;
// the full entries are built only for the answered page, each under a
// short read lock of its own.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/limits.h"
#include "tavri/server/store/store.h"

namespace tavri::server {

// Minutes of recent activity each entry carries (events per minute).
inline constexpr std::size_t kActivityMinutes = 30;

struct SessionQuery {
    std::string q, project, status;
    bool has_project = false, has_status = false;
    std::string sort = "start";
    bool descending = true;
    std::size_t offset = 0;
    std::optional<std::size_t> limit;
};

// True when the request names any of the parameters above.
bool is_session_query(const std::map<std::string, std::string>& params);
// The query, or the text of what is wrong with it.
std::variant<SessionQuery, std::string> parse_session_query(const std::map<std::string, std::string>& params);

// {"sessions": [rich entries of the page], "total": matching sessions,
//  "offset", "limit" (null: all), "next_offset" (null on the last page),
//  "sort" (as applied, e.g. "-start")}.
Json query_sessions(const SessionStore& store, const SessionQuery& query, Timestamp now);

// The list entry (session_list_entry) with the members the dashboard's
// columns read: "project", "cwd", "duration_secs", "cost_usd", "findings",
// "last_activity" and "activity" (events per minute over the last
// kActivityMinutes minutes before `now`, oldest first).
Json session_row_json(const SessionRecord& s, Timestamp now);
// The same from a summary and the events to count (none: all zeros).
Json session_row_json(const SessionSummary& s, const std::deque<AgentEvent>& events, Timestamp now);

}  // namespace tavri::server
