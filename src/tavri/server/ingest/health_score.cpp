/*
 * Turns a session's stored observations and findings into nine health dimensions and an overall
 * score. compute_health_dimensions starts every dimension at 1 and lets observations of six known
 * dimension names set five scored values; with_findings then only lowers dimensions, by counts of
 * stored detection categories and by the share of failed calls. overall_health takes the weighted
 * mean, and health_value_json and health_record render the same values as the response object and
 * as the stored record.
 */
#include "tavri/server/ingest/health_score.h"

#include <algorithm>
#include <cmath>

#include "tavri/server/store/store.h"

namespace tavri::server::ingest {

namespace {

// 1 - min(x, 1), not below 0.
double inverse_capped(double x) { return std::max(1.0 - std::min(x, 1.0), 0.0); }

// The scored dimension an observation's `dimension` text names, or -1.
// Compared by length first: this runs over every stored observation after
// every event.
int scored_dimension(const std::string& name) {
    // Lengths 4, 5, 7, 8, 13 and 15 cover every scored name; any other length is rejected without
    // a comparison.
    switch (name.size()) {
        case 4: return name == "cost" ? 0 : name == "orch" ? 4 : -1;  // "orch": the orchestration watcher
        case 5: return name == "token" ? 1 : -1;
        case 7: return name == "latency" ? 2 : -1;
        case 8: return name == "security" ? 3 : -1;
        case 13: return name == "orchestration" ? 4 : -1;
        case 15: return name == "context_quality" ? 5 : -1;
        default: return -1;
    }
}

}  // namespace

std::optional<HealthReading> health_reading(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    auto dim = o.find("dimension");
    if (dim == o.end() || !dim->is_string()) return std::nullopt;
    auto read = [&](const char* key) { return json_f64(o, key); };
    // A matching name whose numeric member is missing or not a number falls through to nullopt.
    switch (scored_dimension(dim->get_ref<const std::string&>())) {
        case 0:
            // cost_per_turn 0.5 gives 1 - 0.25 = 0.75; 2 or more gives 0.
            if (auto n = read("cost_per_turn")) return HealthReading{kCost, inverse_capped(*n * 0.5)};
            break;
        case 1:
            if (auto n = read("cache_hit_rate")) return HealthReading{kTokenEfficiency, *n};
            break;
        case 2:
            // avg_ms 2500 gives 0.5; 5000 or more gives 0.
            if (auto n = read("avg_ms")) return HealthReading{kLatency, inverse_capped(*n / 5000.0)};
            break;
        case 3:
            // Any nonzero count, however large, gives 0.7.
            if (auto n = read("issues_found")) return HealthReading{kSecurity, *n == 0 ? 1.0 : 0.7};
            break;
        case 4:
            if (auto n = read("multi_agent_score")) return HealthReading{kOrchestration, *n};
            break;
        case 5:
            // context_ratio 0.3 gives 0.7; a ratio of 1 or more gives 0.
            if (auto n = read("context_ratio")) return HealthReading{kContextQuality, inverse_capped(*n)};
            break;
        default: break;
    }
    return std::nullopt;
}

HealthValues compute_health_dimensions(const std::deque<Json>& observations) {
    HealthValues d;
    // A dimension without a reading stays at 1; later observations overwrite earlier ones, so the
    // last reading of each dimension wins.
    d.fill(1.0);
    for (const Json& o : observations)
        if (auto r = health_reading(o)) d[r->index] = r->value;
    return d;
}

HealthValues with_findings(HealthValues d, const SessionRecord& s) {
    std::size_t loops = 0, storms = 0, security = 0, compliance = 0, stale = 0, cost = 0;
    for (const Json& det : s.detections) {
        const auto cat = json_str(det, "category");
        if (!cat) continue;
        if (*cat == "loop") ++loops;
        if (*cat == "accuracy_risk") ++storms;
        if (*cat == "secret_leak" || *cat == "prompt_injection") ++security;
        if (*cat == "compliance_gap") ++compliance;
        if (*cat == "stale_context") ++stale;
        if (*cat == "cost_anomaly" || *cat == "runaway_cost") ++cost;
    }
    auto less = [](double per, std::size_t n) { return 1.0 - std::min(1.0, per * static_cast<double>(n)); };
    const auto& j = s.judgement;
    // Reliability changes only with at least kReliabilityMinCalls finished calls and a failure
    // ratio above kReliabilityTolerance; it is then set outright, not capped, for example 3
    // failures in 10 finished calls give 0.7.
    if (j.finished >= kReliabilityMinCalls && j.failed > 0) {
        const double ratio = static_cast<double>(j.failed) / static_cast<double>(j.finished);
        if (ratio > kReliabilityTolerance) d[kReliability] = 1.0 - ratio;
    }
    // Each loop costs 0.25 and each storm 0.5: two loops and one storm sum to 1 and drive accuracy
    // to 0; min means findings only ever lower a value.
    d[kAccuracy] = std::min(d[kAccuracy], std::max(0.0, 1.0 - std::min(1.0, 0.25 * static_cast<double>(loops) +
                                                                                 0.5 * static_cast<double>(storms))));
    // One security detection caps the dimension at 0.5, two or more at 0; compliance works the
    // same way.
    d[kSecurity] = std::min(d[kSecurity], less(0.5, security));
    d[kCompliance] = std::min(d[kCompliance], less(0.5, compliance));
    // Stale context and cost findings cap at 0.5 however many there are.
    if (stale > 0) d[kContextQuality] = std::min(d[kContextQuality], 0.5);
    if (cost > 0) d[kCost] = std::min(d[kCost], 0.5);
    return d;
}

double overall_health(const HealthValues& dims) {
    double sum = 0.0, weights = 0.0;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        sum += kHealthWeights[i] * dims[i];
        weights += kHealthWeights[i];
    }
    // Dividing by the weight total makes the weights relative, so they need not sum to 1.
    return sum / weights;
}

Json health_value_json(const HealthValues& d, double overall) {
    // Members put in key order at the end of each object: no lookups, no
    // temporary objects.
    Json dims = Json::object();
    auto& m = dims.get_ref<Json::object_t&>();
    // Keys are written in ascending order, which keeps each end hint correct; a key out of order
    // would still insert but cost a lookup.
    auto put = [&m](const char* key, double v) { m.emplace_hint(m.end(), key, json_number(v)); };
    put("accuracy", d[kAccuracy]);
    put("compliance", d[kCompliance]);
    put("context_quality", d[kContextQuality]);
    put("cost", d[kCost]);
    put("latency", d[kLatency]);
    put("orchestration", d[kOrchestration]);
    put("reliability", d[kReliability]);
    put("security", d[kSecurity]);
    put("token_efficiency", d[kTokenEfficiency]);
    Json out = Json::object();
    auto& o = out.get_ref<Json::object_t&>();
    o.emplace_hint(o.end(), "dimensions", std::move(dims));
    o.emplace_hint(o.end(), "overall", json_number(overall));
    // The trend is always "stable" here, and health_record sets Stable as well.
    o.emplace_hint(o.end(), "trend", "stable");
    return out;
}

HealthScore health_record(const std::string& agent_id, const HealthValues& d, double overall) {
    // Non-finite values become 1 in the record only; the JSON object and the overall score use
    // them unchanged.
    auto v = [&](HealthIndex i) { return std::isfinite(d[i]) ? d[i] : 1.0; };
    HealthScore h;
    h.agent_id = agent_id;
    h.overall = overall;
    h.dimensions.token_efficiency = v(kTokenEfficiency);
    h.dimensions.latency = v(kLatency);
    h.dimensions.cost = v(kCost);
    h.dimensions.accuracy = v(kAccuracy);
    h.dimensions.orchestration = v(kOrchestration);
    h.dimensions.security = v(kSecurity);
    h.dimensions.reliability = v(kReliability);
    h.dimensions.context_quality = v(kContextQuality);
    h.dimensions.compliance = v(kCompliance);
    h.trend = HealthTrend::Stable;
    return h;
}

}  // namespace tavri::server::ingest
