/*
 * Converts health scores to and from JSON and writes harness run results as JSON. The kDims table
 * of member pointers drives both directions, so the dimension names and their written order are
 * kept in one place. The trend is written and read by its enum value, used as an index into
 * kTrends.
 */
#include "tavri/core/health.h"

namespace tavri {

namespace {

// to_string and health_from_json both map HealthTrend value i to kTrends[i], so this order must
// follow the enum's.
const char* const kTrends[3] = {"Improving", "Stable", "Degrading"};

struct DimRef {
    const char* name;
    double HealthDimensions::*required;
    std::optional<double> HealthDimensions::*optional;
};
// Each entry sets exactly one of the two member pointers: required for plain doubles, optional for
// std::optional<double> dimensions.
const DimRef kDims[12] = {
    {"token_efficiency", &HealthDimensions::token_efficiency, nullptr},
    {"latency", &HealthDimensions::latency, nullptr},
    {"cost", &HealthDimensions::cost, nullptr},
    {"accuracy", &HealthDimensions::accuracy, nullptr},
    {"orchestration", &HealthDimensions::orchestration, nullptr},
    {"communication", nullptr, &HealthDimensions::communication},
    {"security", &HealthDimensions::security, nullptr},
    {"reliability", &HealthDimensions::reliability, nullptr},
    {"context_quality", &HealthDimensions::context_quality, nullptr},
    {"memory", nullptr, &HealthDimensions::memory},
    {"compliance", &HealthDimensions::compliance, nullptr},
    {"diversity", nullptr, &HealthDimensions::diversity},
};

}  // namespace

const char* to_string(HealthTrend t) { return kTrends[static_cast<int>(t)]; }

OrderedJson health_to_json(const HealthScore& h) {
    OrderedJson dims = OrderedJson::object();
    for (const auto& d : kDims) {
        if (d.required) {
            dims[d.name] = h.dimensions.*d.required;
        } else {
            const auto& o = h.dimensions.*d.optional;
            // An optional dimension is always written as a key, through or_null, even when it
            // holds no value.
            dims[d.name] = or_null<OrderedJson>(o);
        }
    }
    OrderedJson out = OrderedJson::object();
    out["agent_id"] = h.agent_id;
    out["overall"] = h.overall;
    out["dimensions"] = std::move(dims);
    out["trend"] = to_string(h.trend);
    return out;
}

Result<HealthScore, JsonError> health_from_json(const Json& v) {
    if (!v.is_object()) return make_err(JsonError::invalid_type("non-object", "struct HealthScore"));
    HealthScore h;
    // Looks a key up without failing; each caller turns nullptr into a missing_field error.
    auto need = [&](const char* key) -> const Json* {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    // Members are checked in this fixed order and the first problem is returned. Type errors here
    // name a generic kind such as "non-string" rather than the value's actual kind, and unknown
    // members are ignored.
    const Json* id = need("agent_id");
    if (!id) return make_err(JsonError::missing_field("agent_id"));
    if (!id->is_string()) return make_err(JsonError::invalid_type("non-string", "a string"));
    h.agent_id = id->get<std::string>();
    const Json* overall = need("overall");
    if (!overall) return make_err(JsonError::missing_field("overall"));
    if (!overall->is_number()) return make_err(JsonError::invalid_type("non-number", "f64"));
    h.overall = overall->get<double>();
    const Json* dims = need("dimensions");
    if (!dims) return make_err(JsonError::missing_field("dimensions"));
    if (!dims->is_object()) return make_err(JsonError::invalid_type("non-object", "struct HealthDimensions"));
    for (const auto& d : kDims) {
        auto it = dims->find(d.name);
        if (d.required) {
            if (it == dims->end()) return make_err(JsonError::missing_field(d.name));
            if (!it->is_number()) return make_err(JsonError::invalid_type("non-number", "f64"));
            h.dimensions.*d.required = it->get<double>();
        } else if (it != dims->end() && !it->is_null()) {
            if (!it->is_number()) return make_err(JsonError::invalid_type("non-number", "f64"));
            h.dimensions.*d.optional = it->get<double>();
        }
    }
    const Json* trend = need("trend");
    if (!trend) return make_err(JsonError::missing_field("trend"));
    if (!trend->is_string()) return make_err(JsonError::invalid_type("non-string", "variant identifier"));
    const auto& t = trend->get_ref<const std::string&>();
    bool found = false;
    // For example, "Stable" matches index 1 and sets the trend to HealthTrend value 1. Matching is
    // exact, so "stable" is an unknown variant.
    for (int i = 0; i < 3; ++i)
        if (t == kTrends[i]) h.trend = static_cast<HealthTrend>(i), found = true;
    if (!found) return make_err(JsonError::unknown_variant(t, kTrends, 3));
    return h;
}

OrderedJson run_result_to_json(const HarnessRunResult& r) {
    OrderedJson out = OrderedJson::object();
    out["agent_id"] = r.agent_id;
    out["observation_count"] = r.observation_count;
    out["detection_count"] = r.detection_count;
    out["intervention_count"] = r.intervention_count;
    out["success"] = r.success;
    return out;
}

}  // namespace tavri
