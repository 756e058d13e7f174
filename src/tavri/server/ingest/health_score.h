// The session health score the server keeps beside each session.
//
// Nine of the twelve health dimensions are scored from the session's stored
// observations (the newest observation of a kind wins); the overall score is
// their weighted mean. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <deque>
#include <string>

#include "tavri/core/health.h"
#include "tavri/core/json.h"

namespace tavri::server::ingest {

// The nine scored dimensions, in this order.
enum HealthIndex : std::size_t {
    kTokenEfficiency, kLatency, kCost, kAccuracy, kOrchestration, kSecurity, kReliability, kContextQuality,
    kCompliance,
};
using HealthValues = std::array<double, 9>;

// Weights in the order of HealthIndex.
inline constexpr HealthValues kHealthWeights = {0.12, 0.08, 0.10, 0.12, 0.08, 0.12, 0.08, 0.08, 0.08};

// Scores the nine dimensions from observations in list order (all start at
// 1.0; accuracy, reliability and compliance stay there).
HealthValues compute_health_dimensions(const std::deque<Json>& observations);

// The weighted mean of the nine values (exactly 1.0 when all are 1.0).
double overall_health(const HealthValues& dims);

// The health value of a cycle's answer:
// {"dimensions": {nine members}, "overall": x, "trend": "stable"};
// values that are not finite are written as null.
Json health_value_json(const HealthValues& dims, double overall);

// The HealthScore record kept in the session: the nine values (a value that
// is not finite counts as 1.0), communication, memory and diversity empty,
// trend Stable.
HealthScore health_record(const std::string& agent_id, const HealthValues& dims, double overall);

}  // namespace tavri::server::ingest
