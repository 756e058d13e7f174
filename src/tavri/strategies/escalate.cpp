/*
 * Answers any finding with an Escalate intervention at priority 25, made of a target model, a
 * fixed budget increase and the finding's description as the reason. When the finding is a model
 * mismatch, the model comes from the finding; otherwise a default constant is used.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class EscalateStrategy final : public Strategy {
public:
    std::string name() const override { return "escalate"; }
    std::uint32_t priority() const override { return 25; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

namespace {
constexpr const char* kDefaultModel = "claude-sonnet-4-6";
// The same amount is added on every escalation, because the strategy keeps no count of earlier
// ones.
constexpr std::uint64_t kBudgetIncrease = 50000;
}  // namespace

std::optional<StrategyResult> EscalateStrategy::evaluate(const DetectedIssue& issue) const {
    // A model mismatch already names the model the task needs; every other
    // finding gets the general-purpose upgrade.
    std::string model = kDefaultModel;
    if (const auto* mm = std::get_if<cat::ModelMismatch>(&issue.category)) model = mm->recommended_model;
    return StrategyResult{
        name(),
        iv::Escalate{std::move(model), kBudgetIncrease, issue.description},
        priority(),
        issue.confidence,
        fmt::format("Escalating resources for: {}", issue.description),
    };
}

StrategyPtr make_escalate_strategy() { return std::make_shared<EscalateStrategy>(); }

}  // namespace tavri
