/*
 * Answers any finding with an Interject intervention at priority 35. The intervention is a
 * forceful instruction to stop and change approach, with the finding's description embedded in
 * that text and also kept separately as the reason. Confidence passes through unchanged.
 */
#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

class InterjectStrategy final : public Strategy {
public:
    std::string name() const override { return "interject"; }
    std::uint32_t priority() const override { return 35; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> InterjectStrategy::evaluate(const DetectedIssue& issue) const {
    return StrategyResult{
        name(),
        iv::Interject{
            fmt::format("STOP. The harness detected: {}. Change your approach immediately.", issue.description),
            issue.description},
        priority(),
        issue.confidence,
        fmt::format("Strong interjection for: {}", issue.description),
    };
}

StrategyPtr make_interject_strategy() { return std::make_shared<InterjectStrategy>(); }

}  // namespace tavri
