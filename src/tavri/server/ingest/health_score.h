// The session health score the server keeps beside each session.
//
// Nine of the twelve health dimensions are scored from the session's stored
// observations (the newest observation of a kind wins), then the session's
// own findings and tool calls lower accuracy, reliability, security and
// compliance (with_findings); the overall score is their weighted mean. Pure
// functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "tavri/core/health.h"
#include "tavri/core/json.h"

namespace tavri::server {
struct SessionState;
}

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

// What one observation says about the score: the dimension it sets and the
// value, or nothing. Scoring a list is applying its readings in order.
struct HealthReading {
    HealthIndex index;
    double value;
};
std::optional<HealthReading> health_reading(const Json& observation);

// Failed calls cost reliability only past the tool error rule's allowance.
inline constexpr std::uint64_t kReliabilityMinCalls = 5;
inline constexpr double kReliabilityTolerance = 0.2;

// The dimensions a session's findings and calls decide, over the values
// its observations gave:
//   reliability = 1 - failed/finished calls, once at least 5 calls finished
//                 and more than 20% of them failed (else unchanged);
//   accuracy    = at most 1 - min(1, 0.25 x loop findings + 0.5 x tool
//                 error rate findings);
//   security    = at most 1 - min(1, 0.5 x credential and injection findings);
//   compliance  = at most 1 - min(1, 0.5 x compliance gap findings);
//   context quality = at most 0.5 with a stale context finding;
//   cost        = at most 0.5 with a cost anomaly or runaway cost finding.
// A session without findings keeps what its observations gave.
HealthValues with_findings(HealthValues dims, const SessionState& session);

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
