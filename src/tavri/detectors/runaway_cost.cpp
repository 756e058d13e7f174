/*
 * Watches an agent's per-turn cost series and raises one issue when the mean second difference,
 * the average change in turn-to-turn growth, exceeds a fixed threshold. Plain observations and
 * observation windows both reach the same judge(), which needs at least kMinTurns values. Severity
 * becomes Error beyond twice the threshold.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

// Fewer turns than this leave too few second differences for their mean
// to say anything about a trend.
constexpr std::size_t kMinTurns = 6;

class RunawayCostDetector final : public Detector {
public:
    explicit RunawayCostDetector(double threshold) : threshold_(threshold) {}

    std::string name() const override { return "runaway_cost"; }
    std::string description() const override {
        return "Detects accelerating cost (2nd derivative)";
    }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        return judge(agent_id, json_numbers(observations, "cost_per_turn"));
    }

    std::vector<DetectedIssue> detect_window(std::string_view agent_id, const ObservationWindow& window) const override {
        // Checked before copying so short windows cost nothing; judge() repeats the check for the
        // detect() path.
        if (window.costs().size() < kMinTurns) return {};
        std::vector<double> costs;
        costs.reserve(window.costs().size());
        for (const auto& c : window.costs()) costs.push_back(c.value);
        return judge(agent_id, costs);
    }

private:
    std::vector<DetectedIssue> judge(std::string_view agent_id, const std::vector<double>& costs) const {
        if (costs.size() < kMinTurns) return {};

        std::vector<double> first;
        first.reserve(costs.size() - 1);
        for (std::size_t i = 0; i + 1 < costs.size(); ++i) first.push_back(costs[i + 1] - costs[i]);
        double sum = 0;
        // The sum telescopes to first.back() - first.front(), so only the outer first differences
        // matter. Example: costs 1,1,2,4,8,16 give differences 0,1,2,4,8 and a mean of 8/4 = 2.0.
        // That is above the table's 1.2 but not above 2.4, so it is a Warning with confidence 1.0.
        for (std::size_t i = 0; i + 1 < first.size(); ++i) sum += first[i + 1] - first[i];
        // With at least kMinTurns costs there are at least five first differences, so the divisor
        // is never zero.
        const double acceleration = sum / static_cast<double>(first.size() - 1);
        if (!(acceleration > threshold_)) return {};

        DetectedIssue issue;
        issue.agent_id = std::string(agent_id);
        issue.category = cat::RunawayCost{acceleration};
        issue.severity = acceleration > 2.0 * threshold_ ? Severity::Error : Severity::Warning;
        issue.confidence = std::min(acceleration / threshold_, 1.0);
        issue.description = fmt::format("Runaway cost: accelerating at ${:.4f}/turn²", acceleration);
        issue.evidence = fmt::format("Cost acceleration: {:.4f}", acceleration);
        issue.suggested_strategies = {"degrade", "circuit_break"};
        return {std::move(issue)};
    }

    double threshold_;
};

}  // namespace

DetectorPtr make_runaway_cost_detector(double threshold) {
    return std::make_shared<RunawayCostDetector>(threshold);
}

}  // namespace tavri
