#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class ReplaceStrategy final : public Strategy {
public:
    std::string name() const override { return "replace"; }
    std::uint32_t priority() const override { return 45; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> ReplaceStrategy::evaluate(const DetectedIssue& issue) const {
    // Swapping the agent is a blunt remedy whatever the finding, so its
    // confidence is discounted below the detector's.
    return StrategyResult{
        name(),
        iv::Replace{fmt::format("Previous agent failed: {}", issue.description), std::string("claude-opus-4-8")},
        priority(),
        issue.confidence * 0.85,
        fmt::format("Replacing failed agent: {}", issue.description),
    };
}

StrategyPtr make_replace_strategy() { return std::make_shared<ReplaceStrategy>(); }

}  // namespace tavri
