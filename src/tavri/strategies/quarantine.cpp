#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

// Secret leaks and compliance gaps of any severity.
class QuarantineStrategy final : public Strategy {
public:
    std::string name() const override { return "quarantine"; }
    std::uint32_t priority() const override { return 40; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> QuarantineStrategy::evaluate(const DetectedIssue& issue) const {
    // Only output that may carry a secret or break a compliance rule needs
    // holding back; other findings are about behaviour, not output.
    if (!std::holds_alternative<cat::SecretLeak>(issue.category) &&
        !std::holds_alternative<cat::ComplianceGap>(issue.category))
        return std::nullopt;
    return StrategyResult{
        name(),
        iv::Quarantine{issue.description},
        priority(),
        issue.confidence,
        fmt::format("Quarantining output: {}", issue.description),
    };
}

StrategyPtr make_quarantine_strategy() { return std::make_shared<QuarantineStrategy>(); }

}  // namespace tavri
