/*
 * Answers every finding, whatever its category or severity, with a Mild degrade intervention at
 * priority 15. It passes the detector's confidence through unchanged and names the finding in the
 * rationale.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class DegradeStrategy final : public Strategy {
public:
    std::string name() const override { return "degrade"; }
    std::uint32_t priority() const override { return 15; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

// Never returns nullopt, and the level is fixed at Mild.
std::optional<StrategyResult> DegradeStrategy::evaluate(const DetectedIssue& issue) const {
    return StrategyResult{
        name(),
        iv::Degrade{DegradeLevel::Mild},
        priority(),
        issue.confidence,
        fmt::format("Degrading to reduce cost: {}", issue.description),
    };
}

StrategyPtr make_degrade_strategy() { return std::make_shared<DegradeStrategy>(); }

}  // namespace tavri
