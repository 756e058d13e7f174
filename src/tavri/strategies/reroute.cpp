/*
 * Answers every finding with a Reroute intervention to the fixed target "verify", at priority 22.
 * It keeps the detector's confidence and the finding's description as the reason.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class RerouteStrategy final : public Strategy {
public:
    std::string name() const override { return "reroute"; }
    std::uint32_t priority() const override { return 22; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> RerouteStrategy::evaluate(const DetectedIssue& issue) const {
    // Whatever went wrong, the safe next stop is verification.
    return StrategyResult{
        name(),
        iv::Reroute{"verify", issue.description},
        priority(),
        issue.confidence,
        fmt::format("Rerouting agent: {}", issue.description),
    };
}

// Each call makes a new instance, since the strategy holds no state.
StrategyPtr make_reroute_strategy() { return std::make_shared<RerouteStrategy>(); }

}  // namespace tavri
