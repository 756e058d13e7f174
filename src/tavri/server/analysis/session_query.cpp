/*
 * Answers session-list queries. The request parameters are parsed into a SessionQuery, and every
 * stored session is copied into a small Row. Rows that fail the project, status or text filter are
 * dropped, the rest are sorted by the chosen key with id as tiebreak, and only the requested page
 * is turned into full JSON entries. Those entries come from session_row_json, which extends the
 * plain list entry with project, cost, duration and a per-minute activity histogram; the session
 * feed builds its entries with the same function.
 */
#include "tavri/server/analysis/session_query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/text.h"
#include "tavri/server/telemetry/cost.h"
#include "tavri/server/analysis/report.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server {

namespace {

constexpr std::array kQueryParams{"q", "project", "status", "sort", "offset", "limit"};
constexpr std::array kSortKeys{"id",    "task",   "project", "model",    "start",  "duration", "status",
                               "calls", "tokens", "cost",    "findings", "health", "activity"};

// Accepts only unsigned decimal digits that fit a size_t. "12" gives 12, while "", "-1", "12a", "
// 7" and values past the type's range give nothing, because from_chars then fails or stops early.
std::optional<std::size_t> whole_number(const std::string& text) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Takes the newest of creation, last stored event and completion. A session with neither of the
// latter two counts as last active when it was created.
Timestamp last_activity(const SessionSummary& s) {
    Timestamp t = s.created_at;
    if (s.stored.newest_event) t = std::max(t, *s.stored.newest_event);
    if (s.completed_at) t = std::max(t, *s.completed_at);
    return t;
}

// What sorting and searching need of one session, copied under the lock.
struct Row {
    std::string id, task, project, model;
    Timestamp start{}, last{};
    std::int64_t duration = 0;
    SessionStatus status = SessionStatus::Pending;
    std::uint64_t calls = 0, tokens = 0, findings = 0;
    double cost = 0;
    std::optional<double> health;
};

// An unknown model becomes the empty string, so such sessions sort before every named model. The
// duration is measured up to `now`.
Row row_of(const SessionSummary& s, Timestamp now) {
    Row r;
    r.id = s.id;
    r.task = s.task;
    r.project = s.project;
    r.model = s.model_name.value_or("");
    r.start = s.created_at;
    r.last = last_activity(s);
    r.duration = analysis::duration_secs(s, now);
    r.status = s.status;
    r.calls = total_tool_calls(s);
    r.tokens = total_tokens(s);
    r.findings = s.stored.detections;
    r.cost = telemetry::session_cost(s).usd;
    if (s.health_score) r.health = s.health_score->overall;
    return r;
}

// Negative, zero or positive as a sorts before, with or after b on `key`
// (ascending). Sessions without a health score sort below every score.
int compare(const Row& a, const Row& b, const std::string& key) {
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (key == "id") return cmp(a.id, b.id);
    if (key == "task") return cmp(a.task, b.task);
    if (key == "project") return cmp(a.project, b.project);
    if (key == "model") return cmp(a.model, b.model);
    if (key == "start") return cmp(a.start, b.start);
    if (key == "duration") return cmp(a.duration, b.duration);
    // Status sorts by its text, so "completed" comes before "running" whatever the enum order is.
    if (key == "status") return cmp(std::string_view(to_string(a.status)), std::string_view(to_string(b.status)));
    if (key == "calls") return cmp(a.calls, b.calls);
    if (key == "tokens") return cmp(a.tokens, b.tokens);
    if (key == "cost") return cmp(a.cost, b.cost);
    if (key == "findings") return cmp(a.findings, b.findings);
    if (key == "health") return cmp(a.health.value_or(-1.0), b.health.value_or(-1.0));
    // Any key not matched above sorts by last activity; parse_session_query only lets the listed
    // keys through.
    return cmp(a.last, b.last);  // activity
}

bool matches(const Row& r, const SessionQuery& q, const std::string& needle) {
    // Project and status compare exactly and case-sensitively. Only the text search ignores case,
    // and the needle arrives already lowered.
    if (q.has_project && r.project != q.project) return false;
    if (q.has_status && to_string(r.status) != q.status) return false;
    if (needle.empty()) return true;
    // A hit in any one of task, id or project is enough.
    for (const std::string* field : {&r.task, &r.id, &r.project})
        if (text::contains(text::to_lower(*field), needle)) return true;
    return false;
}

// Counts events per minute over the window that ends at now, with bucket 0 the oldest. With 30
// minutes and now at 12:30, an event at 12:29:30 is 29.5 minutes past 12:00 and lands in bucket
// 29. One at exactly 12:30 gives 30 and is clamped into bucket 29 as well.
Json activity_json(const std::deque<AgentEvent>& events, Timestamp now) {
    std::array<std::uint64_t, kActivityMinutes> counts{};
    const Timestamp from = now - std::chrono::minutes(kActivityMinutes);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const Timestamp t = event_timestamp(*it);
        if (t < from) break;  // events are kept in arrival order
        // Events stamped after now are skipped, not counted.
        if (t > now) continue;
        const auto minute = std::chrono::duration_cast<std::chrono::minutes>(t - from).count();
        counts[std::min<std::size_t>(static_cast<std::size_t>(minute), kActivityMinutes - 1)] += 1;
    }
    Json out = Json::array();
    for (auto n : counts) out.push_back(n);
    return out;
}

}  // namespace

// Presence alone is enough: even an empty value, as in "?q=", makes the request a query.
bool is_session_query(const std::map<std::string, std::string>& params) {
    for (const char* name : kQueryParams)
        if (params.count(name) != 0) return true;
    return false;
}

std::variant<SessionQuery, std::string> parse_session_query(const std::map<std::string, std::string>& params) {
    SessionQuery q;
    auto get = [&](const char* name) -> const std::string* {
        auto it = params.find(name);
        return it == params.end() ? nullptr : &it->second;
    };
    if (const std::string* v = get("q")) q.q = *v;
    // Giving a project, even an empty one, turns the filter on; an empty project then keeps only
    // sessions whose project is empty.
    if (const std::string* v = get("project")) q.project = *v, q.has_project = true;
    if (const std::string* v = get("status")) q.status = *v, q.has_status = true;
    // An empty sort value keeps the default, newest first. "-cost" sorts by descending cost;
    // "+cost" and "cost" sort ascending. Errors are checked in the order sort, offset, limit, and
    // the first one found is the answer.
    if (const std::string* v = get("sort"); v && !v->empty()) {
        std::string key = *v;
        q.descending = key.front() == '-';
        if (key.front() == '-' || key.front() == '+') key.erase(0, 1);
        if (std::find(kSortKeys.begin(), kSortKeys.end(), key) == kSortKeys.end())
            return "sort must be one of id, task, project, model, start, duration, status, calls, tokens, cost, "
                   "findings, health, activity (\"-\" in front for descending)";
        q.sort = key;
    }
    // An offset of any size is accepted; one past the end gives an empty page.
    if (const std::string* v = get("offset")) {
        auto n = whole_number(*v);
        if (!n) return "offset must be a whole number";
        q.offset = *n;
    }
    if (const std::string* v = get("limit")) {
        auto n = whole_number(*v);
        // Zero is refused, so a page always asks for at least one row.
        if (!n || *n == 0 || *n > kMaxPageRows)
            return fmt::format("limit must be a whole number from 1 to {}", kMaxPageRows);
        q.limit = *n;
    }
    return q;
}

Json query_sessions(const SessionStore& store, const SessionQuery& query, Timestamp now) {
    std::vector<Row> rows;
    // The copies are taken in one pass over the store. Filtering and sorting then work on them
    // alone, and the store is not touched again until the page is built.
    rows.reserve(store.size());
    store.for_each([&](const SessionSummary& s) { rows.push_back(row_of(s, now)); });

    const std::string needle = text::to_lower(query.q);
    std::erase_if(rows, [&](const Row& r) { return !matches(r, query, needle); });
    // Ties keep id order, so pages never overlap or skip from one request
    // to the next.
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        const int c = compare(a, b, query.sort);
        if (c != 0) return query.descending ? c > 0 : c < 0;
        return a.id < b.id;
    });

    const std::size_t total = rows.size();
    const std::size_t first = std::min(query.offset, total);
    // Example: 25 matches, offset 20 and limit 10 give first 20 and last 25, a page of five rows
    // and a null next_offset. Offset 50 clamps first to 25, giving an empty page. Taking the
    // smaller of limit and the rows left keeps first plus limit from passing total.
    const std::size_t last = query.limit ? std::min(total, first + std::min(*query.limit, total - first)) : total;
    Json sessions = Json::array();
    // Only a session active within the activity window needs its events
    // (and is in memory then): the others are answered from their summary.
    const Timestamp window = now - std::chrono::minutes(kActivityMinutes);
    for (std::size_t i = first; i < last; ++i) {
        auto entry = rows[i].last >= window
                         ? store.read(rows[i].id, [&](const SessionRecord& s) { return session_row_json(s, now); })
                         : store.summary(rows[i].id, [&](const SessionSummary& s) {
                               return session_row_json(s, {}, now);
                           });
        // A session removed after the rows were copied yields no entry and is skipped. A page can
        // then hold fewer rows than its range, while total still counts that session.
        if (entry) sessions.push_back(std::move(*entry));
    }

    Json out = Json::object();
    out["sessions"] = std::move(sessions);
    out["total"] = total;
    out["offset"] = first;
    out["limit"] = or_null(query.limit);
    out["next_offset"] = last < total ? Json(last) : Json(nullptr);
    // Echoes the key as applied, with "-" in front only when descending.
    out["sort"] = (query.descending ? "-" : "") + query.sort;
    return out;
}

Json session_row_json(const SessionRecord& s, Timestamp now) { return session_row_json(s, s.events, now); }

// The summary form lets a caller pass no events. query_sessions does this for sessions idle longer
// than the window, whose histogram is then all zeros.
Json session_row_json(const SessionSummary& s, const std::deque<AgentEvent>& events, Timestamp now) {
    Json out = session_list_entry(s);
    out["project"] = s.project;
    out["cwd"] = s.cwd;
    out["duration_secs"] = analysis::duration_secs(s, now);
    out["cost_usd"] = json_number(telemetry::session_cost(s).usd);
    out["findings"] = s.stored.detections;
    out["last_activity"] = session_time_text(last_activity(s));
    out["activity"] = activity_json(events, now);
    return out;
}

}  // namespace tavri::server
