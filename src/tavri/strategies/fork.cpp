/*
 * Answers any finding with a Fork into two parallel branches, one to implement and one to verify,
 * at priority 18. Confidence is scaled by 0.7, so a finding at 0.9 yields 0.63.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class ForkStrategy final : public Strategy {
public:
    std::string name() const override { return "fork"; }
    std::uint32_t priority() const override { return 18; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> ForkStrategy::evaluate(const DetectedIssue& issue) const {
    // Splitting work helps only some failures, hence the lower confidence.
    return StrategyResult{
        name(),
        iv::Fork{2, {"implement", "verify"}},
        priority(),
        issue.confidence * 0.7,
        fmt::format("Forking for parallel execution: {}", issue.description),
    };
}

StrategyPtr make_fork_strategy() { return std::make_shared<ForkStrategy>(); }

}  // namespace tavri
