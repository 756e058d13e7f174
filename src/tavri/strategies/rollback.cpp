/*
 * Answers every finding with a Rollback intervention at priority 28. The intervention carries the
 * finding's description and a freshly generated random UUID.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class RollbackStrategy final : public Strategy {
public:
    std::string name() const override { return "rollback"; }
    std::uint32_t priority() const override { return 28; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> RollbackStrategy::evaluate(const DetectedIssue& issue) const {
    // A new v4 id is drawn on each evaluation, so evaluating the same finding twice gives two
    // different checkpoint ids.
    return StrategyResult{
        name(),
        iv::Rollback{Uuid::v4(), issue.description},
        priority(),
        issue.confidence,
        fmt::format("Rolling back: {}", issue.description),
    };
}

StrategyPtr make_rollback_strategy() { return std::make_shared<RollbackStrategy>(); }

}  // namespace tavri
