#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

// Critical findings, or any finding with confidence of at least 0.9.
class PauseStrategy final : public Strategy {
public:
    std::string name() const override { return "pause"; }
    std::uint32_t priority() const override { return 30; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

}  // namespace

std::optional<StrategyResult> PauseStrategy::evaluate(const DetectedIssue& issue) const {
    // A human is worth interrupting for anything Critical, and for any
    // finding the detector is nearly sure of; 0.9 itself counts.
    if (issue.severity != Severity::Critical && !(issue.confidence >= 0.9)) return std::nullopt;
    // Each pause gets its own checkpoint so a later resume or rollback can
    // name exactly this stopping point.
    return StrategyResult{
        name(),
        iv::Pause{issue.description, Uuid::v4()},
        priority(),
        issue.confidence,
        fmt::format("Pausing for human review: {}", issue.description),
    };
}

StrategyPtr make_pause_strategy() { return std::make_shared<PauseStrategy>(); }

}  // namespace tavri
