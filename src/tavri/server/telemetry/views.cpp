/*
 * Builds the JSON the session views show for telemetry: a summary of totals and medians, the API
 * request list, the subagent list, and the telemetry of one hook tool call. Each function reads
 * one SessionRecord and builds a new Json value. Subagents that telemetry never reported are
 * priced with price_for_model from their transcript tokens. ToolLinks indexes the record's links
 * once at construction and then keeps a reference to the record and pointers into its links, so
 * the record has to outlive it and stay unchanged while it is used.
 */
#include "tavri/server/telemetry/views.h"

#include <algorithm>
#include <vector>

#include "tavri/server/telemetry/price_table.h"

namespace tavri::server::telemetry {

namespace {

// Empty text stands for an absent value, so it is shown as null and never as "".
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// Nearest-rank median; null without values.
Json median(std::vector<std::uint64_t> values) {
    if (values.empty()) return nullptr;
    // For n = 4 the rank is 2, so the lower of the two middle values is returned; for n = 5 it is
    // 3, the exact middle.
    const std::size_t rank = (values.size() + 1) / 2;  // ceil(n / 2)
    // nth_element only puts the rank-th smallest value in place, in linear time; the vector is
    // this function's own copy, so reordering it does not touch the caller's data.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1), values.end());
    return values[rank - 1];
}

}  // namespace

Json agent_id_json(std::string_view agent_id, std::string_view session_id) {
    if (is_main_agent(agent_id, session_id)) return nullptr;
    return std::string(agent_id);
}

Json telemetry_summary_json(const SessionRecord& s) {
    const SessionTelemetry& t = s.telemetry;
    // A session with no telemetry at all gets null instead of an object of zeros.
    if (!t.received) return nullptr;
    std::vector<std::uint64_t> durations, ttfts;
    for (const ApiRequestRecord& r : t.requests) {
        // Failed requests are left out of both medians. A record with only one of the two timings
        // adds only that one.
        if (r.error) continue;
        if (r.duration_ms) durations.push_back(*r.duration_ms);
        if (r.ttft_ms) ttfts.push_back(*r.ttft_ms);
    }
    // One api_request log record is enough to take the cost and all four token counts from the log
    // totals; otherwise all five come from the metrics, so the two sources are never mixed in one
    // summary.
    const bool from_logs = t.totals.api_requests > 0;
    const MetricTotals& m = t.metrics;
    Json out = Json::object();
    out["api_requests"] = t.totals.api_requests;
    out["api_errors"] = t.totals.api_errors;
    out["cost_usd"] = json_number(from_logs ? t.totals.cost_usd : m.cost_usd);
    out["input_tokens"] = from_logs ? t.totals.input_tokens : m.input_tokens;
    out["output_tokens"] = from_logs ? t.totals.output_tokens : m.output_tokens;
    out["cache_read_tokens"] = from_logs ? t.totals.cache_read_tokens : m.cache_read_tokens;
    out["cache_creation_tokens"] = from_logs ? t.totals.cache_creation_tokens : m.cache_creation_tokens;
    out["duration_ms_p50"] = median(std::move(durations));
    out["ttft_ms_p50"] = median(std::move(ttfts));
    return out;
}

Json api_requests_json(const SessionRecord& s) {
    std::vector<const ApiRequestRecord*> list;
    for (const ApiRequestRecord& r : s.telemetry.requests) list.push_back(&r);
    // stable_sort keeps records with equal times in the order they are stored.
    std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) { return a->time < b->time; });
    Json out = Json::array();
    for (const ApiRequestRecord* r : list) {
        // Stays null for a request that succeeded.
        Json error = nullptr;
        if (r->error)
            error = Json{{"attempt", or_null(r->error->attempt)},
                         {"message", r->error->message},
                         {"status_code", or_null(r->error->status_code)}};
        Json e = Json::object();
        e["time"] = time_json(r->time);
        e["model"] = text_or_null(r->model);
        e["input_tokens"] = r->input_tokens;
        e["output_tokens"] = r->output_tokens;
        e["cache_read_tokens"] = r->cache_read_tokens;
        e["cache_creation_tokens"] = r->cache_creation_tokens;
        e["cost_usd"] = json_number(r->cost_usd);
        e["duration_ms"] = or_null(r->duration_ms);
        e["ttft_ms"] = or_null(r->ttft_ms);
        e["prompt_id"] = text_or_null(r->prompt_id);
        e["error"] = std::move(error);
        e["agent_id"] = agent_id_json(r->agent_id, s.id);
        out.push_back(std::move(e));
    }
    return out;
}

Json subagents_json(const SessionRecord& s) {
    std::vector<const SubagentRecord*> list;
    for (const auto& [id, a] : s.telemetry.subagents) list.push_back(&a);
    // By start; subagents whose start was not seen last.
    std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
        if (a->started_at.has_value() != b->started_at.has_value()) return a->started_at.has_value();
        return a->started_at < b->started_at;
    });
    Json out = Json::array();
    for (const SubagentRecord* a : list) {
        // Once any API request is attributed to the subagent, the telemetry cost and telemetry
        // token counts are used as they stand.
        const bool telemetry = a->api_requests > 0;
        double cost = a->cost_usd;
        if (!telemetry) {
            // An empty subagent model falls back to the session's model name. Example: 1,000,000
            // input and 100,000 output tokens at 3 and 15 dollars per million give 3 + 1.5 = 4.5
            // dollars.
            const auto price = analysis::price_for_model(a->model.empty() ? s.model_name : std::optional(a->model));
            cost = price.input_per_token * static_cast<double>(a->input_tokens) +
                   price.output_per_token * static_cast<double>(a->output_tokens);
        }
        Json e = Json::object();
        e["agent_id"] = a->agent_id;
        e["agent_type"] = text_or_null(a->agent_type);
        e["tool_calls"] = a->tool_calls;
        e["input_tokens"] = telemetry ? a->telemetry_input_tokens : a->input_tokens;
        e["output_tokens"] = telemetry ? a->telemetry_output_tokens : a->output_tokens;
        e["cost_usd"] = json_number(cost);
        e["started_at"] = time_json(a->started_at);
        e["stopped_at"] = time_json(a->stopped_at);
        out.push_back(std::move(e));
    }
    return out;
}

ToolLinks::ToolLinks(const SessionRecord& s) : s_(s) {
    for (const ToolCallLink& l : s.telemetry.links)
        if (l.end) by_end_[{l.end->time_since_epoch().count(), l.agent_id, l.tool}] = &l.tool_use_id;
}

const std::string* ToolLinks::tool_use_id(const ev::ToolCallEnd& end) const {
    // The main agent's id is turned into empty text before the lookup, so its links are found only
    // under an empty agent id. The time must match to the tick.
    const std::string agent = is_main_agent(end.agent_id, s_.id) ? std::string() : end.agent_id;
    auto it = by_end_.find({end.timestamp.time_since_epoch().count(), agent, end.tool});
    // The pointer points into the record's links and is valid only while that record is unchanged.
    return it == by_end_.end() ? nullptr : it->second;
}

Json ToolLinks::telemetry_json(const std::string& tool_use_id) const {
    auto it = s_.telemetry.tools.find(tool_use_id);
    if (it == s_.telemetry.tools.end()) return nullptr;
    const ToolTelemetry& t = it->second;
    return Json{{"decision", text_or_null(t.decision)},
                {"duration_ms", or_null(t.duration_ms)},
                {"error_type", text_or_null(t.error_type)},
                {"source", text_or_null(t.source)},
                {"success", or_null(t.success)}};
}

}  // namespace tavri::server::telemetry
