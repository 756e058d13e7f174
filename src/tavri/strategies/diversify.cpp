/*
 * Answers only variety-collapse findings, with a Diversify intervention at priority 20. The
 * intervention carries a fixed prompt telling the agent to switch to a different approach. Every
 * other category is declined.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

// Variety-collapse findings only.
class DiversifyStrategy final : public Strategy {
public:
    std::string name() const override { return "diversify"; }
    std::uint32_t priority() const override { return 20; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> DiversifyStrategy::evaluate(const DetectedIssue& issue) const {
    // Severity and confidence are not consulted; the category alone decides.
    if (!std::holds_alternative<cat::VarietyCollapse>(issue.category)) return std::nullopt;
    return StrategyResult{
        name(),
        iv::Diversify{"Try a completely different approach. MVP-first → Risk-first → User-first"},
        priority(),
        issue.confidence,
        fmt::format("Forcing diverse strategies: {}", issue.description),
    };
}

StrategyPtr make_diversify_strategy() { return std::make_shared<DiversifyStrategy>(); }

}  // namespace tavri
