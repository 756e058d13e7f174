#include "tavri/server/ingest/health_score.h"

#include <algorithm>
#include <cmath>

namespace tavri::server::ingest {

namespace {

// 1 - min(x, 1), not below 0.
double inverse_capped(double x) { return std::max(1.0 - std::min(x, 1.0), 0.0); }

}  // namespace

HealthValues compute_health_dimensions(const std::deque<Json>& observations) {
    HealthValues d;
    d.fill(1.0);
    for (const Json& o : observations) {
        const Json* dim = json_member(o, "dimension");
        if (dim == nullptr || !dim->is_string()) continue;
        const std::string& name = dim->get_ref<const std::string&>();
        if (name == "security") {
            if (auto n = json_f64(o, "issues_found")) d[kSecurity] = *n == 0 ? 1.0 : 0.7;
        } else if (name == "orchestration") {
            if (auto n = json_f64(o, "multi_agent_score")) d[kOrchestration] = *n;
        } else if (name == "context_quality") {
            if (auto n = json_f64(o, "context_ratio")) d[kContextQuality] = inverse_capped(*n);
        } else if (name == "token") {
            if (auto n = json_f64(o, "cache_hit_rate")) d[kTokenEfficiency] = *n;
        } else if (name == "latency") {
            if (auto n = json_f64(o, "avg_ms")) d[kLatency] = inverse_capped(*n / 5000.0);
        } else if (name == "cost") {
            if (auto n = json_f64(o, "cost_per_turn")) d[kCost] = inverse_capped(*n * 0.5);
        }
    }
    return d;
}

double overall_health(const HealthValues& dims) {
    double sum = 0.0, weights = 0.0;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        sum += kHealthWeights[i] * dims[i];
        weights += kHealthWeights[i];
    }
    return sum / weights;
}

Json health_value_json(const HealthValues& d, double overall) {
    Json dims = Json::object();
    dims["token_efficiency"] = json_number(d[kTokenEfficiency]);
    dims["latency"] = json_number(d[kLatency]);
    dims["cost"] = json_number(d[kCost]);
    dims["accuracy"] = json_number(d[kAccuracy]);
    dims["orchestration"] = json_number(d[kOrchestration]);
    dims["security"] = json_number(d[kSecurity]);
    dims["reliability"] = json_number(d[kReliability]);
    dims["context_quality"] = json_number(d[kContextQuality]);
    dims["compliance"] = json_number(d[kCompliance]);
    return Json{{"dimensions", std::move(dims)}, {"overall", json_number(overall)}, {"trend", "stable"}};
}

HealthScore health_record(const std::string& agent_id, const HealthValues& d, double overall) {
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
