#include <fmt/format.h>

#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

// Error and Critical findings: restrict tools, or sandbox entirely.
class IsolateStrategy final : public Strategy {
public:
    std::string name() const override { return "isolate"; }
    std::uint32_t priority() const override { return 50; }
    std::optional<StrategyResult> evaluate(const DetectedIssue& issue) const override;
};

// The tool a loop finding names.
std::optional<std::string> looping_tool(const DetectedIssue& issue) {
    if (const auto* loop = std::get_if<cat::Loop>(&issue.category)) return loop->tool;
    return std::nullopt;
}

}  // namespace

std::optional<StrategyResult> IsolateStrategy::evaluate(const DetectedIssue& issue) const {
    // ContextRestrict is deliberately unused: an Error only needs the tools
    // taken away, a Critical finding warrants the full sandbox.
    IsolationLevel level;
    switch (issue.severity) {
        case Severity::Error: level = IsolationLevel::ToolRestrict; break;
        case Severity::Critical: level = IsolationLevel::FullSandbox; break;
        default: return std::nullopt;
    }
    return StrategyResult{
        name(),
        iv::Isolate{level, issue.description, looping_tool(issue)},
        priority(),
        issue.confidence,
        fmt::format("Isolating agent: {}", issue.description),
    };
}

StrategyPtr make_isolate_strategy() { return std::make_shared<IsolateStrategy>(); }

}  // namespace tavri
