/*
 * Merges the agent's telemetry, hooks and transcripts into per-session state. event_from_record
 * and point_from_view turn OTLP log records and data points into owned TelemetryEvent and
 * MetricPoint values. ingest_items groups them by session, creates unknown sessions up to a cap,
 * and applies them through apply_event or apply_point in lock-held chunks. Request records are
 * deduplicated by key through the seen set, which push_record trims together with the list.
 * note_hook links tool calls and subagents, note_retried_errors adds transcript errors under
 * "transcript:" keys, and waiting_on_api reads those errors' retry delays.
 */
#include "tavri/server/telemetry/join.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/log.h"
#include "tavri/core/secrets.h"
#include "tavri/core/text.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/ingest/server_rules.h"
#include "tavri/server/telemetry/api_trouble.h"

namespace tavri::server::telemetry {

namespace {

// Saturates instead of wrapping: a = max − 1 plus b = 5 gives max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void add_to(std::uint64_t& total, std::uint64_t n) { total = sat_add(total, n); }

// Nanoseconds since the epoch as a Timestamp; nothing for 0 and for
// instants a Timestamp cannot hold.
std::optional<Timestamp> from_unix_nanos(std::uint64_t ns) {
    // OTLP uses 0 for an unset time. Values above int64's maximum cannot be held as signed
    // nanoseconds, so both yield nothing and the caller falls back to another time source.
    if (ns == 0 || ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// Matches the name after event_name has stripped the "claude_code." prefix. Unknown names become
// Other, for which event_from_record fills only the session and time.
TelemetryEvent::Kind kind_of(std::string_view name) {
    using K = TelemetryEvent::Kind;
    if (name == "api_request") return K::ApiRequest;
    if (name == "api_error") return K::ApiError;
    if (name == "api_retries_exhausted") return K::RetriesExhausted;
    if (name == "tool_decision") return K::ToolDecision;
    if (name == "tool_result") return K::ToolResult;
    if (name == "subagent_completed") return K::SubagentCompleted;
    return K::Other;
}

// The record's event name: its event.name attribute, else its own event
// name field, else its body ("claude_code.api_request").
std::string_view event_name(const LogRecordView& rec) {
    // A non-empty event.name attribute wins outright. An empty one falls through to the record's
    // own event name.
    if (auto n = rec.attributes->text("event.name"); n && !n->empty()) return *n;
    std::string_view name = rec.event_name;
    // The body is used only when it holds a string, which covers exporters that send the name
    // there.
    if (name.empty() && rec.body.kind == AttrValue::Kind::String) name = rec.body.text;
    constexpr std::string_view prefix = "claude_code.";
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return name;
}

// A missing attribute gives an empty string, not nothing, so callers test with empty().
std::string text_attr(const Attrs& a, std::string_view key) { return clean_text(a.text(key).value_or("")); }

// An API error's text as kept and shown: any credential in it (a gateway
// may echo a key) is replaced by "[redacted:<type>]", as everywhere else.
std::string safe_message(std::string_view text) { return clean_text(secrets::redact(text)); }

// Non-empty, bounded, valid UTF-8 and free of control characters (it is
// logged and named in file names).
bool valid_session_id(std::string_view id) {
    // The size is checked first, so an oversized id is refused before any byte scan.
    if (id.empty() || id.size() > kMaxSessionIdBytes) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    // sanitize_utf8 returning the input unchanged is what marks the id as valid UTF-8.
    return text::sanitize_utf8(id) == id;
}

// The request list and the keys seen, bounded together.
void push_record(SessionTelemetry& t, ApiRequestRecord r) {
    // The key is added here and erased when its record is evicted, so the duplicate check covers
    // exactly the kept records. Callers check the seen set before pushing, so each key appears
    // once in the list.
    t.seen.insert(r.key);
    t.requests.push_back(std::move(r));
    while (t.requests.size() > kMaxApiRecords) {
        t.seen.erase(t.requests.front().key);
        t.requests.pop_front();
    }
}

// A first sight of a tool_use_id appends it to tool_order. Beyond kMaxToolRecords, the oldest ids
// are dropped from both containers.
ToolTelemetry& tool_of(SessionTelemetry& t, const std::string& id) {
    auto [it, fresh] = t.tools.try_emplace(id);
    if (fresh) {
        t.tool_order.push_back(id);
        while (t.tool_order.size() > kMaxToolRecords) {
            t.tools.erase(t.tool_order.front());
            t.tool_order.pop_front();
        }
    }
    // The entry is looked up again here because the trim above erased other entries after
    // try_emplace returned its iterator.
    return t.tools[id];  // the entry just made survives the trim (it is the newest)
}

void report_error(SessionState& s, const ApiRequestRecord& r) {
    // Errors without a known status raise nothing. Of those with a status, only 429 and 529 do.
    if (!r.error || !r.error->status_code) return;
    if (auto kind = trouble_of_status(*r.error->status_code))
        report_api_trouble(s, *kind, TroubleFacts{r.error->status_code, r.error->attempt, std::nullopt, r.error->message});
}

void apply_request(SessionState& s, const TelemetryEvent& e) {
    SessionTelemetry& t = s.telemetry;
    ApiRequestRecord r;
    r.time = e.time;
    r.model = e.model;
    r.prompt_id = e.prompt_id;
    r.agent_id = e.agent_id;
    r.duration_ms = e.duration_ms;
    r.key = e.key;
    // Only successful requests add tokens and cost to the session totals and, when an agent_id is
    // present, to that subagent's totals. An api_error only counts toward api_errors.
    if (e.kind == TelemetryEvent::Kind::ApiRequest) {
        r.input_tokens = e.input_tokens;
        r.output_tokens = e.output_tokens;
        r.cache_read_tokens = e.cache_read_tokens;
        r.cache_creation_tokens = e.cache_creation_tokens;
        r.cost_usd = e.cost_usd;
        r.ttft_ms = e.ttft_ms;
        add_to(t.totals.api_requests, 1);
        add_to(t.totals.input_tokens, e.input_tokens);
        add_to(t.totals.output_tokens, e.output_tokens);
        add_to(t.totals.cache_read_tokens, e.cache_read_tokens);
        add_to(t.totals.cache_creation_tokens, e.cache_creation_tokens);
        // Cost is a double summed without saturation; event_from_record has already clamped it at
        // zero.
        t.totals.cost_usd += e.cost_usd;
        if (!e.agent_id.empty()) {
            SubagentRecord& a = subagent_of(t, e.agent_id);
            if (a.agent_type.empty()) a.agent_type = e.agent_type;
            add_to(a.api_requests, 1);
            add_to(a.telemetry_input_tokens, e.input_tokens);
            add_to(a.telemetry_output_tokens, e.output_tokens);
            a.cost_usd += e.cost_usd;
        }
    } else {
        r.error = ApiError{e.status_code, e.message, e.attempt};
        add_to(t.totals.api_errors, 1);
    }
    // Called before the push because r is moved into the list next.
    report_error(s, r);
    push_record(t, std::move(r));
}

void apply_tool(SessionState& s, const TelemetryEvent& e) {
    // An event without a tool_use_id cannot be joined to a hook call and is dropped.
    if (e.tool_use_id.empty()) return;
    ToolTelemetry& tool = tool_of(s.telemetry, e.tool_use_id);
    // tool_decision and tool_result merge into one entry in either order, and an empty name or
    // agent never overwrites a known one.
    if (!e.tool_name.empty()) tool.tool_name = e.tool_name;
    if (!e.agent_id.empty()) tool.agent_id = e.agent_id;
    if (e.kind == TelemetryEvent::Kind::ToolDecision) {
        tool.decision = e.decision;
        tool.source = e.source;
    } else {
        tool.success = e.success;
        tool.duration_ms = e.duration_ms;
        tool.error_type = e.error_type;
    }
}

// A metric's attributes as one series identity (the session is implied).
std::string series_key(const DataPointView& p) {
    // Includes the point's start time, so a series that restarts under a new start time gets a new
    // key rather than a negative difference.
    const Attrs& a = *p.attributes;
    return clean_text(fmt::format("{}|{}|{}|{}|{}", p.metric, a.text("type").value_or(""), a.text("model").value_or(""),
                                  a.text("query_source").value_or(""), p.start_time_unix_nano));
}

std::uint64_t to_count(double v) {
    // The negated comparison turns NaN, zero and negatives into 0. 2^64 is exact as a double, so
    // anything at or above it saturates, and fractions truncate (12.7 becomes 12).
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

SubagentRecord& subagent_of(SessionTelemetry& t, const std::string& agent_id) {
    auto it = t.subagents.find(agent_id);
    if (it != t.subagents.end()) return it->second;
    // At capacity, the subagent with the earliest start goes. A missing start counts as the epoch,
    // so unstarted records are evicted first; on ties, min_element takes the first in map order.
    if (t.subagents.size() >= kMaxSubagents) {
        // The one that started first goes (unknown starts count as oldest).
        auto oldest = std::min_element(t.subagents.begin(), t.subagents.end(), [](const auto& a, const auto& b) {
            return a.second.started_at.value_or(Timestamp{}) < b.second.started_at.value_or(Timestamp{});
        });
        t.subagents.erase(oldest);
    }
    // A new record is default-built with only its agent_id set; callers fill in the type and
    // times.
    SubagentRecord& a = t.subagents[agent_id];
    a.agent_id = agent_id;
    return a;
}

std::optional<TelemetryEvent> event_from_record(const LogRecordView& rec, Timestamp now) {
    const Attrs& a = *rec.attributes;
    // The record's own session.id attribute wins over the resource's.
    std::optional<std::string_view> sid = a.text("session.id");
    if (!sid) sid = rec.resource->text("session.id");
    if (!sid || !valid_session_id(*sid)) return std::nullopt;

    using K = TelemetryEvent::Kind;
    TelemetryEvent e;
    e.session_id = std::string(*sid);
    const std::string_view name = event_name(rec);
    e.kind = kind_of(name);
    // Time is taken from time_unix_nano, then observed_time_unix_nano, then an RFC 3339
    // event.timestamp attribute, and finally `now`.
    std::optional<Timestamp> time = from_unix_nanos(rec.time_unix_nano);
    if (!time) time = from_unix_nanos(rec.observed_time_unix_nano);
    if (!time)
        if (auto text = a.text("event.timestamp")) time = parse_rfc3339(*text);
    e.time = time.value_or(now);
    // Other events go back with only session and time, yet apply_event still marks the session as
    // having received telemetry.
    if (e.kind == K::Other) return e;

    const auto seq = a.u64("event.sequence");
    // Built from `time` rather than e.time, so a record with no time of its own gets "-" instead
    // of its arrival time. A redelivered copy then produces the same key.
    e.key = clean_text(fmt::format("{}:{}:{}", name, seq ? std::to_string(*seq) : "-",
                                   time ? std::to_string(time->time_since_epoch().count()) : "-"));
    e.prompt_id = text_attr(a, "prompt.id");
    e.model = text_attr(a, "model");
    // The main agent's records carry no agent_id.
    e.agent_id = text_attr(a, "agent_id");
    e.agent_type = text_attr(a, "agent.name");
    // agent.name takes precedence; agent_type is read only when agent.name is absent or empty.
    if (e.agent_type.empty()) e.agent_type = text_attr(a, "agent_type");
    e.duration_ms = a.u64("duration_ms");
    switch (e.kind) {
        case K::ApiRequest:
            e.input_tokens = a.u64("input_tokens").value_or(0);
            e.output_tokens = a.u64("output_tokens").value_or(0);
            e.cache_read_tokens = a.u64("cache_read_tokens").value_or(0);
            e.cache_creation_tokens = a.u64("cache_creation_tokens").value_or(0);
            // A negative or missing cost becomes 0.
            e.cost_usd = std::max(0.0, a.f64("cost_usd").value_or(0));
            e.ttft_ms = a.u64("ttft_ms");
            break;
        case K::ApiError:
        case K::RetriesExhausted:
            e.message = safe_message(a.text("error").value_or(""));
            e.status_code = a.u64("status_code");
            // With no status_code attribute, a message such as "Repeated 529 Overloaded errors"
            // still yields status 529.
            if (!e.status_code) e.status_code = status_in_text(e.message);
            e.attempt = e.kind == K::ApiError ? a.u64("attempt") : a.u64("total_attempts");
            // For retries exhausted, duration_ms holds the total retry time, which apply_event
            // passes on as total_retry_ms.
            if (e.kind == K::RetriesExhausted) e.duration_ms = a.u64("total_retry_duration_ms");
            break;
        case K::ToolDecision:
        case K::ToolResult:
            e.tool_use_id = text_attr(a, "tool_use_id");
            e.tool_name = text_attr(a, "tool_name");
            e.decision = text_attr(a, "decision");
            e.source = text_attr(a, "source");
            e.success = a.flag("success");
            e.error_type = text_attr(a, "error_type");
            break;
        default: break;
    }
    return e;
}

void apply_event(SessionState& s, const TelemetryEvent& e) {
    SessionTelemetry& t = s.telemetry;
    t.received = true;
    using K = TelemetryEvent::Kind;
    switch (e.kind) {
        case K::ApiRequest:
        case K::ApiError:
            // A record whose key is already in the seen set, such as an exporter's retry, is
            // ignored entirely, totals included.
            if (t.seen.count(e.key) == 0) apply_request(s, e);
            break;
        case K::RetriesExhausted:
            // Exhausted retries add no request record, only the finding, which report_api_trouble
            // raises once per session.
            report_api_trouble(s, ApiTrouble::RetriesExhausted,
                               TroubleFacts{e.status_code, e.attempt, e.duration_ms, e.message});
            break;
        case K::ToolDecision:
        case K::ToolResult: apply_tool(s, e); break;
        case K::SubagentCompleted:
            if (!e.agent_id.empty()) {
                SubagentRecord& a = subagent_of(t, e.agent_id);
                if (a.agent_type.empty()) a.agent_type = e.agent_type;
                // Keeps the first completion time. A hook's SubagentStop in note_hook, by
                // contrast, always overwrites it.
                if (!a.stopped_at) a.stopped_at = e.time;
            }
            break;
        case K::Other: break;
    }
}

std::optional<MetricPoint> point_from_view(const DataPointView& p) {
    const bool cost = p.metric == "claude_code.cost.usage";
    // Only the cost and token usage metrics are kept. Points with a non-finite value or an invalid
    // session id are dropped.
    if (!cost && p.metric != "claude_code.token.usage") return std::nullopt;
    std::optional<std::string_view> sid = p.attributes->text("session.id");
    if (!sid) sid = p.resource->text("session.id");
    if (!sid || !valid_session_id(*sid) || !std::isfinite(p.value)) return std::nullopt;
    MetricPoint m;
    m.session_id = std::string(*sid);
    m.cost = cost;
    m.token_type = text_attr(*p.attributes, "type");
    m.value = p.value;
    m.cumulative = p.temporality == DataPointView::Temporality::Cumulative;
    // Only cumulative points need a series identity; delta points are summed as they come.
    if (m.cumulative) m.series = series_key(p);
    return m;
}

void apply_point(SessionState& s, const MetricPoint& p) {
    SessionTelemetry& t = s.telemetry;
    t.received = true;
    MetricTotals& m = t.metrics;
    double add = p.value;
    if (p.cumulative) {
        auto it = m.cumulative.find(p.series);
        if (it == m.cumulative.end()) {
            // When the series table is full, a point of a new series is dropped entirely,
            // including its cost or tokens.
            if (m.cumulative.size() >= kMaxMetricSeries) return;  // a flood of series: ignored
            it = m.cumulative.emplace(p.series, 0.0).first;
        }
        // A cumulative series adds the change since its last value, and a first point adds its
        // full value. For 10, 25 and then 5, the adds are 10, 15 and 5, because −20 is negative
        // and the new value is taken as a restart.
        add = p.value - it->second;  // a restarted series counts from its new start
        it->second = p.value;
        if (add < 0) add = p.value;
    }
    if (p.cost) {
        m.cost_seen = true;
        // A negative delta never lowers the cost total.
        m.cost_usd += std::max(0.0, add);
        return;
    }
    // Set even for token types that are not summed below, so an unknown type still counts as
    // tokens seen.
    m.tokens_seen = true;
    const std::uint64_t n = to_count(add);
    if (p.token_type == "input") add_to(m.input_tokens, n);
    else if (p.token_type == "output") add_to(m.output_tokens, n);
    else if (p.token_type == "cacheRead") add_to(m.cache_read_tokens, n);
    else if (p.token_type == "cacheCreation") add_to(m.cache_creation_tokens, n);
}

namespace {

// Applies items (events or points) session by session, creating unknown
// sessions up to the limit, in chunks of kApplyChunk per lock hold.
template <class Item, class Apply>
ExportOutcome ingest_items(SessionStore& store, std::vector<Item> items, const Env& env, Apply&& apply) {
    ExportOutcome out;
    // Items past kMaxRecordsPerExport are cut off and counted as rejected.
    if (items.size() > kMaxRecordsPerExport) {
        out.rejected += items.size() - kMaxRecordsPerExport;
        items.resize(kMaxRecordsPerExport);
    }
    // Sessions in order of first appearance, each with its items in order.
    std::vector<std::pair<std::string, std::vector<const Item*>>> groups;
    std::unordered_map<std::string, std::size_t> index;
    // Groups hold pointers into `items`, which this function owns and never resizes after this
    // loop, so the pointers stay valid.
    for (const Item& item : items) {
        auto [it, fresh] = index.try_emplace(item.session_id, groups.size());
        if (fresh) groups.push_back({item.session_id, {}});
        groups[it->second].second.push_back(&item);
    }
    for (auto& [id, list] : groups) {
        if (!store.contains(id)) {
            // Once kMaxNewSessionsPerExport sessions have been created, every item of a further
            // unknown session is rejected; items of known sessions are still applied.
            if (out.sessions_created >= kMaxNewSessionsPerExport) {
                out.rejected += list.size();
                continue;
            }
            // Counted only when ensure_session reports that it created the session; the items are
            // applied either way.
            if (ingest::ensure_session(store, id, Json::object(), "claude-code", ingest::kLiveTaskPlaceholder,
                                       "Auto-created session from telemetry", env))
                ++out.sessions_created;
        }
        // Each write takes at most kApplyChunk items, so 150 items hold the lock three times, for
        // [0, 64), [64, 128) and [128, 150).
        for (std::size_t i = 0; i < list.size(); i += kApplyChunk) {
            const std::size_t end = std::min(list.size(), i + kApplyChunk);
            const auto& items_of_session = list;  // (clang before 16 cannot capture a structured binding)
            store.write(id, [&](SessionState& s) {
                for (std::size_t j = i; j < end; ++j) apply(s, *items_of_session[j]);
            });
        }
        // Counts every item of the session, including duplicates that apply_event skipped.
        out.accepted += list.size();
    }
    return out;
}

}  // namespace

ExportOutcome ingest_events(SessionStore& store, std::vector<TelemetryEvent> events, const Env& env) {
    return ingest_items(store, std::move(events), env, [](SessionState& s, const TelemetryEvent& e) { apply_event(s, e); });
}

ExportOutcome ingest_points(SessionStore& store, std::vector<MetricPoint> points, const Env& env) {
    return ingest_items(store, std::move(points), env, [](SessionState& s, const MetricPoint& p) { apply_point(s, p); });
}

// ---- hooks and transcripts ----

void note_hook(SessionState& s, std::string_view hook, const Json& payload, std::optional<Timestamp> event_time,
               Timestamp now) {
    SessionTelemetry& t = s.telemetry;
    std::string agent = clean_text(json_str(payload, "agent_id").value_or(""));
    // A hook naming the main agent is treated as having no agent, so the main agent never gets a
    // subagent record.
    if (is_main_agent(agent, s.id)) agent.clear();
    const std::string agent_type = clean_text(json_str(payload, "agent_type").value_or(""));
    const auto event = parse_hook_event(hook);
    const bool pre = event == HookEvent::PreToolUse;
    // post is true for every hook event whose row is marked as a tool result, so a success and a
    // failure each count once.
    const bool post = event && hook_event_row(*event).tool_result;

    if (!agent.empty() && (pre || post || event == HookEvent::SubagentStart || event == HookEvent::SubagentStop)) {
        SubagentRecord& a = subagent_of(t, agent);
        if (a.agent_type.empty()) a.agent_type = agent_type;
        // The first start is kept, while a stop always takes the latest time.
        if (event == HookEvent::SubagentStart && !a.started_at) a.started_at = event_time.value_or(now);
        if (event == HookEvent::SubagentStop) a.stopped_at = event_time.value_or(now);
        // Only post-tool hooks count, so a call seen both before and after is counted once.
        if (post) add_to(a.tool_calls, 1);
    }

    if (!(pre || post)) return;
    const std::string id = clean_text(json_str(payload, "tool_use_id").value_or(""));
    if (id.empty()) return;
    // Searches from the newest link, where a tool call's pre and post hooks are most likely to be
    // found.
    auto link = std::find_if(t.links.rbegin(), t.links.rend(), [&](const ToolCallLink& l) { return l.tool_use_id == id; });
    if (link == t.links.rend()) {
        t.links.push_back(ToolCallLink{id, agent, clean_text(json_str(payload, "tool_name").value_or("")), {}, {}});
        while (t.links.size() > kMaxToolLinks) t.links.pop_front();
        // Taken again after the trim, because pop_front may invalidate iterators. The new link is
        // at the back and so survives.
        link = t.links.rbegin();
    }
    (pre ? link->start : link->end) = event_time;
}

void note_retried_errors(SessionState& s, const std::string& agent_id, const std::vector<RetriedError>& errors) {
    SessionTelemetry& t = s.telemetry;
    for (const RetriedError& e : errors) {
        ApiRequestRecord r;
        // The "transcript:" prefix keeps these keys apart from telemetry keys, which begin with an
        // event name. Errors without a uuid cannot be deduplicated and are skipped.
        r.key = clean_text("transcript:" + e.uuid);
        if (e.uuid.empty() || t.seen.count(r.key) != 0) continue;
        r.time = e.time;
        r.agent_id = agent_id;
        r.error = ApiError{e.status_code, safe_message(e.message), e.attempt};
        // The retry delay is kept because waiting_on_api uses it.
        r.retry_in_ms = e.retry_in_ms;
        add_to(t.totals.api_errors, 1);
        report_error(s, r);
        push_record(t, std::move(r));
    }
}

bool waiting_on_api(const SessionRecord& s, Timestamp now) {
    // Returns false for an empty list, or when the newest record is a success or an error without
    // a retry delay.
    const auto& list = s.telemetry.requests;
    // The newest record by time (transcript errors arrive after the fact).
    auto newest = std::max_element(list.begin(), list.end(),
                                   [](const ApiRequestRecord& a, const ApiRequestRecord& b) { return a.time < b.time; });
    if (newest == list.end() || !newest->error || !newest->retry_in_ms) return false;
    const Timestamp due = newest->time + std::chrono::milliseconds(*newest->retry_in_ms);
    // With the newest error at time T and a retry delay of 30000 ms, the agent counts as waiting
    // until T + 30 s + kRetryGrace, which is T + 90 s.
    return now <= due + kRetryGrace;
}

}  // namespace tavri::server::telemetry
