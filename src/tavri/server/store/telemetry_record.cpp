/*
 * Converts a session's telemetry to and from the "telemetry" member of its session file.
 * telemetry_to_json builds one object from per-kind helpers: request records, tools in tool_order,
 * links, subagents, running totals and metrics. telemetry_from_json reverses it, taking defaults
 * for missing or mistyped members, skipping entries without an identity, keeping the first of
 * duplicates and applying the list bounds of the header. Every text read back goes through
 * clean_text. with_usage and read_usage give records, subagents, totals and metrics the same token
 * and cost member names.
 */
#include "tavri/server/store/telemetry_record.h"

#include "tavri/core/text.h"

namespace tavri::server::telemetry {

// The cut to kMaxTextBytes comes before the UTF-8 repair, so the repair only ever sees a bounded
// prefix.
std::string clean_text(std::string_view s) { return text::sanitize_utf8(text::prefix_bytes(s, kMaxTextBytes)); }

bool is_main_agent(std::string_view agent_id, std::string_view session_id) {
    // The comparison is exact: for session "s1", the ids "", "root", "unknown" and "s1" are the
    // main agent, while "Root" or "a7" count as subagents.
    return agent_id.empty() || agent_id == "root" || agent_id == "unknown" || agent_id == session_id;
}

namespace {

Json opt_time(const std::optional<Timestamp>& t) { return time_json(t); }

// Nothing when json_str finds no text under the key; otherwise whatever parsing it as RFC 3339
// gives.
std::optional<Timestamp> read_time(const Json& obj, std::string_view key) {
    auto text = json_str(obj, key);
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

// A missing key reads as the empty text, so an optional text member never causes a record to be
// refused.
std::string read_text(const Json& obj, std::string_view key) { return clean_text(json_str(obj, key).value_or("")); }

// The token counts and the cost every telemetry record keeps, under the
// same names in each: added to a record's object, and read back.
template <class R>
Json with_usage(Json out, const R& r) {
    out["input_tokens"] = r.input_tokens;
    out["output_tokens"] = r.output_tokens;
    out["cache_read_tokens"] = r.cache_read_tokens;
    out["cache_creation_tokens"] = r.cache_creation_tokens;
    out["cost_usd"] = json_number(r.cost_usd);
    return out;
}

template <class R>
void read_usage(const Json& v, R& r) {
    // Each missing member reads as 0, so an object without usage loads with zero usage instead of
    // failing.
    r.input_tokens = json_u64(v, "input_tokens").value_or(0);
    r.output_tokens = json_u64(v, "output_tokens").value_or(0);
    r.cache_read_tokens = json_u64(v, "cache_read_tokens").value_or(0);
    r.cache_creation_tokens = json_u64(v, "cache_creation_tokens").value_or(0);
    r.cost_usd = json_f64(v, "cost_usd").value_or(0);
}

// ---- request records ----

Json record_to_json(const ApiRequestRecord& r) {
    // Stays JSON null for a successful request; record_from_json only rebuilds an ApiError from an
    // object, so null reads back as no error.
    Json error = nullptr;
    if (r.error)
        error = Json{{"attempt", or_null(r.error->attempt)},
                     {"message", r.error->message},
                     {"status_code", or_null(r.error->status_code)}};
    return with_usage(Json{{"agent_id", r.agent_id},
                           {"duration_ms", or_null(r.duration_ms)},
                           {"error", std::move(error)},
                           {"key", r.key},
                           {"model", r.model},
                           {"prompt_id", r.prompt_id},
                           {"retry_in_ms", or_null(r.retry_in_ms)},
                           {"time", time_json(r.time)},
                           {"ttft_ms", or_null(r.ttft_ms)}},
                      r);
}

std::optional<ApiRequestRecord> record_from_json(const Json& v) {
    auto time = read_time(v, "time");
    auto key = json_str(v, "key");
    // Both members are required: the key is the identity checked against `seen` on load. A record
    // missing either one is dropped.
    if (!time || !key || key->empty()) return std::nullopt;
    ApiRequestRecord r;
    r.time = *time;
    r.key = clean_text(*key);
    r.model = read_text(v, "model");
    read_usage(v, r);
    r.duration_ms = json_u64(v, "duration_ms");
    r.ttft_ms = json_u64(v, "ttft_ms");
    r.prompt_id = read_text(v, "prompt_id");
    r.agent_id = read_text(v, "agent_id");
    r.retry_in_ms = json_u64(v, "retry_in_ms");
    // Any non-object under "error" is treated as a successful request.
    if (const Json* e = json_member(v, "error"); e && e->is_object())
        r.error = ApiError{json_u64(*e, "status_code"), read_text(*e, "message"), json_u64(*e, "attempt")};
    return r;
}

// ---- tools and links ----

Json tool_to_json(const std::string& id, const ToolTelemetry& t) {
    // The id is written inside each entry because the loader rebuilds the `tools` map key and
    // tool_order from it.
    return Json{{"agent_id", t.agent_id},   {"decision", t.decision},
                {"duration_ms", or_null(t.duration_ms)},
                {"error_type", t.error_type}, {"id", id},
                {"source", t.source},       {"success", or_null(t.success)},
                {"tool_name", t.tool_name}};
}

Json link_to_json(const ToolCallLink& l) {
    return Json{{"agent_id", l.agent_id}, {"end", opt_time(l.end)}, {"start", opt_time(l.start)},
                {"tool", l.tool},         {"tool_use_id", l.tool_use_id}};
}

// ---- subagents ----

Json subagent_to_json(const SubagentRecord& a) {
    Json cursor = nullptr;
    // The cursor is written only when a path is set. Otherwise "transcript" is null, and
    // subagent_from_json leaves the default cursor in place.
    if (!a.transcript.path.empty())
        cursor = Json{{"file_id", a.transcript.file_id},
                      {"offset", a.transcript.offset},
                      {"path", a.transcript.path},
                      {"skip_line", a.transcript.skip_line}};
    return with_usage(Json{{"agent_id", a.agent_id},
                           {"agent_type", a.agent_type},
                           {"api_requests", a.api_requests},
                           {"model", a.model},
                           {"started_at", opt_time(a.started_at)},
                           {"stopped_at", opt_time(a.stopped_at)},
                           {"telemetry_input_tokens", a.telemetry_input_tokens},
                           {"telemetry_output_tokens", a.telemetry_output_tokens},
                           {"tool_calls", a.tool_calls},
                           {"transcript", std::move(cursor)}},
                      a);
}

std::optional<SubagentRecord> subagent_from_json(const Json& v) {
    SubagentRecord a;
    a.agent_id = read_text(v, "agent_id");
    // The agent id is the key of the subagents map, so an entry without one cannot be placed and
    // is refused.
    if (a.agent_id.empty()) return std::nullopt;
    a.agent_type = read_text(v, "agent_type");
    a.started_at = read_time(v, "started_at");
    a.stopped_at = read_time(v, "stopped_at");
    a.tool_calls = json_u64(v, "tool_calls").value_or(0);
    a.model = read_text(v, "model");
    a.api_requests = json_u64(v, "api_requests").value_or(0);
    a.telemetry_input_tokens = json_u64(v, "telemetry_input_tokens").value_or(0);
    a.telemetry_output_tokens = json_u64(v, "telemetry_output_tokens").value_or(0);
    read_usage(v, a);
    if (const Json* c = json_member(v, "transcript"); c && c->is_object()) {
        a.transcript.path = json_str(*c, "path").value_or("");
        a.transcript.offset = json_u64(*c, "offset").value_or(0);
        a.transcript.file_id = json_u64(*c, "file_id").value_or(0);
        a.transcript.skip_line = json_bool(*c, "skip_line").value_or(false);
    }
    return a;
}

// ---- totals ----

Json totals_to_json(const Totals& t) {
    return with_usage(Json{{"api_errors", t.api_errors}, {"api_requests", t.api_requests}}, t);
}

Totals totals_from_json(const Json& v) {
    Totals t;
    t.api_requests = json_u64(v, "api_requests").value_or(0);
    t.api_errors = json_u64(v, "api_errors").value_or(0);
    read_usage(v, t);
    return t;
}

Json metrics_to_json(const MetricTotals& m) {
    Json series = Json::object();
    // The series map is written as one object keyed by series key, which metrics_from_json reads
    // back with items().
    for (const auto& [key, value] : m.cumulative) series[key] = json_number(value);
    return with_usage(Json{{"cost_seen", m.cost_seen}, {"cumulative", std::move(series)}, {"tokens_seen", m.tokens_seen}},
                      m);
}

MetricTotals metrics_from_json(const Json& v) {
    MetricTotals m;
    m.cost_seen = json_bool(v, "cost_seen").value_or(false);
    m.tokens_seen = json_bool(v, "tokens_seen").value_or(false);
    read_usage(v, m);
    // Non-numeric values are skipped and at most kMaxMetricSeries series load. Keys are cleaned,
    // so two keys that clean to the same text collapse into one, and the later value wins.
    if (const Json* c = json_member(v, "cumulative"); c && c->is_object())
        for (const auto& [key, value] : c->items())
            if (value.is_number() && m.cumulative.size() < kMaxMetricSeries)
                m.cumulative[clean_text(key)] = value.get<double>();
    return m;
}

}  // namespace

Json telemetry_to_json(const SessionTelemetry& t) {
    Json requests = Json::array();
    for (const auto& r : t.requests) requests.push_back(record_to_json(r));
    Json tools = Json::array();
    // Walking tool_order keeps the oldest-first order across a reload. An id in tool_order with no
    // entry in `tools` is skipped.
    for (const auto& id : t.tool_order)
        if (auto it = t.tools.find(id); it != t.tools.end()) tools.push_back(tool_to_json(id, it->second));
    Json links = Json::array();
    for (const auto& l : t.links) links.push_back(link_to_json(l));
    Json subagents = Json::array();
    // Written in agent id order, the map's order; the loader keys them by agent id again.
    for (const auto& [id, a] : t.subagents) subagents.push_back(subagent_to_json(a));
    return Json{{"links", std::move(links)},
                {"metrics", metrics_to_json(t.metrics)},
                {"received", t.received},
                {"reported", t.reported},
                {"requests", std::move(requests)},
                {"subagents", std::move(subagents)},
                {"tools", std::move(tools)},
                {"totals", totals_to_json(t.totals)}};
}

// A null or non-object value, such as a file with no telemetry member, gives empty telemetry with
// `received` false.
SessionTelemetry telemetry_from_json(const Json* v) {
    SessionTelemetry t;
    if (v == nullptr || !v->is_object()) return t;
    t.received = json_bool(*v, "received").value_or(false);
    if (const Json* totals = json_member(*v, "totals"); totals && totals->is_object()) t.totals = totals_from_json(*totals);
    if (const Json* m = json_member(*v, "metrics"); m && m->is_object()) t.metrics = metrics_from_json(*m);
    if (const Json* list = json_member(*v, "requests"); list && list->is_array()) {
        for (const Json& item : *list) {
            auto r = record_from_json(item);
            // `seen` is rebuilt here, so a repeated key skips the later copy. Keys of records
            // popped below stay in `seen`.
            if (!r || !t.seen.insert(r->key).second) continue;
            t.requests.push_back(std::move(*r));
            // Example: with 1001 valid distinct records, pushing the 1001st makes the size 1001 >
            // 1000, so the first is popped and the newest 1000 remain.
            if (t.requests.size() > kMaxApiRecords) t.requests.pop_front();
        }
    }
    if (const Json* list = json_member(*v, "tools"); list && list->is_array()) {
        for (const Json& item : *list) {
            const std::string id = read_text(item, "id");
            // Unlike requests, tools keep the first kMaxToolRecords distinct ids and ignore later
            // ones. A repeated id keeps its first entry.
            if (id.empty() || t.tools.count(id) != 0 || t.tool_order.size() >= kMaxToolRecords) continue;
            ToolTelemetry tool;
            tool.tool_name = read_text(item, "tool_name");
            tool.agent_id = read_text(item, "agent_id");
            tool.decision = read_text(item, "decision");
            tool.source = read_text(item, "source");
            tool.success = json_bool(item, "success");
            tool.duration_ms = json_u64(item, "duration_ms");
            tool.error_type = read_text(item, "error_type");
            t.tools.emplace(id, std::move(tool));
            t.tool_order.push_back(id);
        }
    }
    if (const Json* list = json_member(*v, "links"); list && list->is_array()) {
        for (const Json& item : *list) {
            ToolCallLink l{read_text(item, "tool_use_id"), read_text(item, "agent_id"), read_text(item, "tool"),
                           read_time(item, "start"), read_time(item, "end")};
            // A link needs its tool_use_id to match an event, so one without it is skipped. Past
            // kMaxToolLinks the oldest link is dropped.
            if (l.tool_use_id.empty()) continue;
            t.links.push_back(std::move(l));
            if (t.links.size() > kMaxToolLinks) t.links.pop_front();
        }
    }
    if (const Json* list = json_member(*v, "subagents"); list && list->is_array()) {
        for (const Json& item : *list) {
            // The size check runs before each entry, and emplace never replaces an existing agent
            // id. A duplicate keeps the first record and does not count toward the bound.
            if (t.subagents.size() >= kMaxSubagents) break;
            if (auto a = subagent_from_json(item)) t.subagents.emplace(a->agent_id, std::move(*a));
        }
    }
    // Non-string entries are ignored, and the set collapses repeats, including texts that become
    // equal after cleaning.
    if (const Json* list = json_member(*v, "reported"); list && list->is_array())
        for (const Json& item : *list)
            if (item.is_string()) t.reported.insert(clean_text(item.get<std::string>()));
    return t;
}

}  // namespace tavri::server::telemetry
