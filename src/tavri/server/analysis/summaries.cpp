/*
 * Builds the JSON sections of one session's analysis from a SessionRecord: token and cost figures,
 * tool usage, context pressure, plain counts, the detector report grouped by category,
 * observations grouped by dimension, prompt history and text recommendations. Divisions go through
 * ratio and averages through mean, which give 0 for a zero denominator or an empty list, so a
 * session without data yields zeros there. Groups keeps categories and dimensions in the order the
 * session first produced them, so the report lists them the same way each time.
 */
#include "tavri/server/analysis/summaries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "tavri/core/text.h"
#include "tavri/server/telemetry/price_table.h"
#include "tavri/server/analysis/texts.h"
#include "tavri/server/views/session_json.h"
#include "tavri/server/telemetry/cost.h"

namespace tavri::server::analysis {

namespace {

double ratio(double num, double den) { return den == 0 ? 0.0 : num / den; }

double mean(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Ordered groups keyed by a text, in order of first appearance, so answers
// are stable from one request to the next.
template <class T>
class Groups {
public:
    // Returns the group for key, appending a default one at the end on first use. The index maps
    // each key to its position in groups_, and groups_ only grows, so stored positions stay valid.
    T& at(const std::string& key) {
        auto [it, inserted] = index_.try_emplace(key, groups_.size());
        if (inserted) groups_.emplace_back(key, T{});
        return groups_[it->second].second;
    }
    const std::vector<std::pair<std::string, T>>& items() const { return groups_; }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, T>> groups_;
};

}  // namespace

Json token_analysis(const SessionRecord& s) {
    const ModelPrice price = price_for_model(s.model_name);
    const double input = static_cast<double>(s.total_input_tokens);
    const double output = static_cast<double>(s.total_output_tokens);
    const double read = static_cast<double>(s.total_cache_read);
    // Transcript totals are measured even when the cache counters are 0.
    const bool estimated = tokens_estimated(s);

    // Example: 100,000 input tokens at 3e-6 and 10,000 output tokens at 15e-6 give a gross of 0.30
    // + 0.15 = 0.45 USD.
    const double gross = price.input_per_token * input + price.output_per_token * output;
    // Each cache-read token counts as saving 90% of the input price. 1,000,000 read tokens at 3e-6
    // save 2.70 USD, which is subtracted from gross to give effective_cost_usd.
    const double savings = price.input_per_token * read * 0.9;

    Json out = Json::object();
    out["total_tokens"] = total_tokens(s);
    out["input_tokens"] = s.total_input_tokens;
    out["output_tokens"] = s.total_output_tokens;
    out["cache_read_tokens"] = s.total_cache_read;
    out["cache_write_tokens"] = s.total_cache_write;
    // Cache reads divided by input tokens; with no input tokens ratio gives 0 instead of dividing.
    out["cache_hit_pct"] = json_number(ratio(read, input) * 100);
    out["gross_cost_usd"] = json_number(gross);
    out["cache_savings_usd"] = json_number(savings);
    out["effective_cost_usd"] = json_number(gross - savings);
    out["input_price_per_1m"] = json_number(price.input_per_token * 1'000'000);
    out["output_price_per_1m"] = json_number(price.output_per_token * 1'000'000);
    out["is_estimated"] = estimated;
    out["data_source"] = telemetry::data_source_text(s);
    // What the session cost by its best source (telemetry, the CLI's own
    // account, else the figures above).
    const telemetry::SessionCost cost = telemetry::session_cost(s);
    out["cost_usd"] = json_number(cost.usd);
    out["cost_source"] = telemetry::to_string(cost.source);
    // The agent CLI's own account (from its transcript), beside the
    // price-table figures above; null when no transcript gave one.
    out["cli_cost_usd"] = cli_cost_usd_json(s);
    out["cli_model_usage"] = cli_model_usage_json(s);
    // Tokens per event and output per input also fall back to 0 when their denominator is 0.
    out["tokens_per_event"] = json_number(ratio(input + output, static_cast<double>(s.event_count)));
    out["output_to_input_ratio"] = json_number(ratio(output, input));
    return out;
}

Json tool_summary(const SessionRecord& s) {
    const std::uint64_t calls = total_tool_calls(s);
    const std::uint64_t errors = total_tool_errors(s);

    struct Row {
        std::string tool;
        std::uint64_t calls, errors;
    };
    std::vector<Row> rows;
    rows.reserve(s.tool_counts.size());
    for (const auto& [tool, n] : s.tool_counts) {
        auto e = s.tool_errors.find(tool);
        // A tool missing from tool_errors counts as having zero errors.
        rows.push_back({tool, n, e == s.tool_errors.end() ? 0 : e->second});
    }
    // Most used first; ties by name, so the order is stable.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.calls > b.calls; });

    Json by_tool = Json::array();
    for (const Row& r : rows) {
        Json t = Json::object();
        t["tool"] = r.tool;
        t["calls"] = r.calls;
        t["errors"] = r.errors;
        // Per-tool error rate: 3 errors in 12 calls gives 25.
        t["error_rate_pct"] = json_number(ratio(static_cast<double>(r.errors), static_cast<double>(r.calls)) * 100);
        t["pct_of_total"] = json_number(ratio(static_cast<double>(r.calls), static_cast<double>(calls)) * 100);
        by_tool.push_back(std::move(t));
    }

    Json out = Json::object();
    out["total_calls"] = calls;
    out["total_errors"] = errors;
    out["error_rate_pct"] = json_number(ratio(static_cast<double>(errors), static_cast<double>(calls)) * 100);
    out["unique_tools"] = s.tool_counts.size();
    out["total_duration_ms"] = s.total_tool_duration_ms;
    out["by_tool"] = std::move(by_tool);
    return out;
}

Json context_analysis(const SessionRecord& s) {
    const auto& h = s.context_pressure_history;
    const double avg = mean(h);
    double peak = 0.0;
    // Peak starts at 0, so an empty history reports 0 for both peak and average and comes out
    // healthy.
    for (double r : h) peak = std::max(peak, r);

    Json history = Json::array();
    // The history holds whole percents cut toward zero: 0.857 becomes 85.
    for (double r : h) history.push_back(truncated_pct(r));

    Json out = Json::object();
    out["pressure_readings"] = h.size();
    out["avg_pressure_pct"] = json_number(avg * 100);
    out["max_pressure_pct"] = json_number(peak * 100);
    out["pressure_history"] = std::move(history);
    // The peak alone can make the status critical, and the average only warning. Readings 0.5 and
    // 0.9 give critical, 0.7 and 0.7 give warning, and 0.4 and 0.7 give healthy.
    out["status"] = peak > 0.85 ? "critical" : avg > 0.6 ? "warning" : "healthy";
    return out;
}

Json session_summary(const SessionRecord& s) {
    Json out = Json::object();
    out["total_events"] = s.event_count;
    out["user_prompts"] = s.user_prompt_count;
    out["subagents_spawned"] = s.subagent_count;
    out["total_observations"] = s.observations.size();
    out["total_detections"] = s.detections.size();
    out["total_strategies"] = s.strategy_results.size();
    out["total_interventions"] = s.interventions.size();
    return out;
}

Json detector_report(const SessionRecord& s) {
    // Per category: its detections, a running confidence sum and count for the average, and a flag
    // for each severity seen.
    struct Category {
        Json instances = Json::array();
        double confidence_sum = 0;
        std::size_t confidence_n = 0;
        bool critical = false, error = false, warning = false;
    };
    Groups<Category> groups;
    for (const Json& d : s.detections) {
        auto category = json_str(d, "category");
        // Detections without a text category are left out of by_category but still counted in
        // total_detections.
        if (!category) continue;
        Category& g = groups.at(*category);
        g.instances.push_back(d);
        // Only detections that carry a confidence enter the average, so a category with none
        // averages 0.
        if (auto c = json_f64(d, "confidence")) {
            g.confidence_sum += *c;
            ++g.confidence_n;
        }
        if (auto sev = json_str(d, "severity")) {
            // Severities are matched as substrings and the worst one seen wins. A category with
            // one Warning and one Critical is reported Critical; one with none of the three is
            // Info.
            g.critical = g.critical || text::contains(*sev, "Critical");
            g.error = g.error || text::contains(*sev, "Error");
            g.warning = g.warning || text::contains(*sev, "Warning");
        }
    }

    Json by_category = Json::array();
    for (const auto& [name, g] : groups.items()) {
        Json c = Json::object();
        c["category"] = name;
        c["count"] = g.instances.size();
        c["instances"] = g.instances;
        c["avg_confidence"] = json_number(ratio(g.confidence_sum, static_cast<double>(g.confidence_n)));
        c["severity"] = g.critical ? "Critical" : g.error ? "Error" : g.warning ? "Warning" : "Info";
        by_category.push_back(std::move(c));
    }

    Json interventions = Json::array(), strategies = Json::array();
    for (const Json& v : s.interventions) interventions.push_back(v);
    for (const Json& v : s.strategy_results) strategies.push_back(v);

    Json out = Json::object();
    out["total_detections"] = s.detections.size();
    out["total_interventions"] = s.interventions.size();
    out["total_strategies"] = s.strategy_results.size();
    out["interventions"] = std::move(interventions);
    out["strategies"] = std::move(strategies);
    out["by_category"] = std::move(by_category);
    return out;
}

Json observation_details(const SessionRecord& s) {
    // Positions of each dimension's observations, oldest first.
    Groups<std::vector<std::size_t>> groups;
    // Positions are pushed in ascending order, so back() is each dimension's newest observation.
    // An observation without a text dimension joins "unknown".
    for (std::size_t i = 0; i < s.observations.size(); ++i)
        groups.at(json_str(s.observations[i], "dimension").value_or("unknown")).push_back(i);

    constexpr std::size_t kSamples = 5;
    Json out = Json::array();
    for (const auto& [dim, positions] : groups.items()) {
        const Json& latest = s.observations[positions.back()];
        Json samples = Json::array();
        // Samples run newest first and stop at kSamples, so a dimension with 8 observations shows
        // its last five.
        for (auto it = positions.rbegin(); it != positions.rend() && samples.size() < kSamples; ++it)
            samples.push_back(s.observations[*it]);
        Json g = Json::object();
        g["dimension"] = dim;
        g["count"] = positions.size();
        g["latest"] = latest;
        g["samples"] = std::move(samples);
        g["description"] = describe_observation(latest);
        out.push_back(std::move(g));
    }
    return out;
}

Json prompt_history_json(const SessionRecord& s) {
    Json out = Json::array();
    std::size_t k = 0;
    for (const std::string& p : s.prompt_history) {
        Json e = Json::object();
        // Indexes start at 1.
        e["index"] = ++k;
        e["text"] = p;
        e["length"] = p.size();
        // The token estimate is bytes divided by four, rounded up: 10 bytes give 3, and an empty
        // prompt gives 0.
        e["estimated_tokens"] = (p.size() + 3) / 4;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> recommendations(const SessionRecord& s) {
    std::vector<std::string> out;
    const double input = static_cast<double>(s.total_input_tokens);
    // The caching advice needs more than 1000 tokens in all and a hit rate under 20%. For example,
    // 5000 input tokens with 500 read give 10% and qualify.
    const double cache_hit_pct = ratio(static_cast<double>(s.total_cache_read), input) * 100;
    // Compared as doubles so two huge counters cannot wrap around.
    if (input + static_cast<double>(s.total_output_tokens) > 1000 && cache_hit_pct < 20)
        out.emplace_back("Low cache hit rate — enable prompt caching to reduce costs");

    const std::uint64_t calls = total_tool_calls(s), errors = total_tool_errors(s);
    // The error rate must be above 10%: 2 errors in 10 calls qualifies, 1 in 10 does not. max with
    // 1 keeps the division defined when errors are recorded with no calls.
    if (errors > 0 && static_cast<double>(errors) / static_cast<double>(std::max<std::uint64_t>(calls, 1)) > 0.1)
        out.emplace_back("High tool error rate — review tool definitions and error handling");

    // This is the mean of all pressure readings, which is 0 when there are none, so sessions
    // without readings never get this advice.
    if (mean(s.context_pressure_history) > 0.75)
        out.emplace_back("Context pressure consistently high — compact more aggressively");
    if (s.subagent_count > 5) out.emplace_back("High subagent spawn count — consider consolidating tasks");
    // Each rule adds at most one line, in this fixed order. The last rule is praise, given for
    // more than 100 events with no detection.
    if (s.event_count > 100 && s.detections.empty())
        out.emplace_back("No issues detected across many events — agent is running well");
    return out;
}

}  // namespace tavri::server::analysis
