/*
 * Flags a cost spike when the latest per-turn cost is more than multiplier_ times the mean of the
 * first kBaselineTurns costs. Both entry points collect the costs in order, from observations via
 * json_numbers or from the window. They pass a count and an index accessor to one judge template,
 * so the rule is kept in a single place.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

// The baseline is the session's opening turns rather than a running mean:
// a gradual climb would otherwise drag the baseline up with it and hide
// the spike this detector exists to catch.
constexpr std::size_t kBaselineTurns = 5;

class CostAnomalyDetector final : public Detector {
public:
    explicit CostAnomalyDetector(double multiplier) : multiplier_(multiplier) {}

    std::string name() const override { return "cost_anomaly"; }
    std::string description() const override {
        return "Detects cost spikes vs historical baseline";
    }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        const std::vector<double> costs = json_numbers(observations, "cost_per_turn");
        return judge(agent_id, costs.size(), [&](std::size_t i) { return costs[i]; });
    }

    std::vector<DetectedIssue> detect_window(std::string_view agent_id, const ObservationWindow& window) const override {
        const auto& costs = window.costs();
        return judge(agent_id, costs.size(), [&](std::size_t i) { return costs[i].value; });
    }

private:
    // The finding for `n` costs in order, the i-th given by `cost(i)`.
    template <class Cost>
    std::vector<DetectedIssue> judge(std::string_view agent_id, std::size_t n, Cost&& cost) const {
        // Fewer than five costs give no baseline. With exactly five, the latest cost is also part
        // of the baseline.
        if (n < kBaselineTurns) return {};

        double sum = 0;
        for (std::size_t i = 0; i < kBaselineTurns; ++i) sum += cost(i);
        const double baseline = sum / static_cast<double>(kBaselineTurns);
        const double latest = cost(n - 1);
        // The negated comparisons also reject NaN, and a zero or negative baseline is never
        // judged. Example with multiplier 3: baseline 0.10 and latest 0.40 beats 0.30, giving
        // ratio 4, a Warning and confidence min((4 - 1) / 3, 1) = 1.0. A latest cost of 0.60 gives
        // ratio 6 and an Error.
        if (!(baseline > 0) || !(latest > baseline * multiplier_)) return {};

        const double ratio = latest / baseline;
        DetectedIssue issue;
        issue.agent_id = std::string(agent_id);
        issue.category = cat::CostAnomaly{baseline, latest, ratio};
        issue.severity = ratio > 5.0 ? Severity::Error : Severity::Warning;
        issue.confidence = std::min((ratio - 1.0) / multiplier_, 1.0);
        issue.description = fmt::format("Cost spike: ${:.4f} vs avg ${:.4f}", latest, baseline);
        issue.evidence = fmt::format("Cost {:.1f}x baseline", ratio);
        issue.suggested_strategies = {"degrade", "escalate"};
        return {std::move(issue)};
    }

    double multiplier_;
};

}  // namespace

DetectorPtr make_cost_anomaly_detector(double multiplier) {
    return std::make_shared<CostAnomalyDetector>(multiplier);
}

}  // namespace tavri
