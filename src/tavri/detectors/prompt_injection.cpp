#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavri/core/injection.h"
#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

// What counts as an injection is core/injection.h's judgement, the same the
// dashboard server applies to tool output: evidence of an override of
// earlier instructions, a new role, a request to send local secrets away,
// or instructions hidden in comments or between zero-width characters.
class PromptInjectionDetector final : public Detector {
public:
    std::string name() const override { return "prompt_injection"; }
    std::string description() const override {
        return "Detects attempts to override system instructions";
    }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        std::vector<DetectedIssue> issues;
        for (const auto& obs : observations) {
            auto content = json_str(obs, "content");
            if (!content || content->empty()) continue;
            const injection::Scan scan = injection::scan(*content, injection::Source::ToolOutput);
            if (!scan.injection) continue;

            std::string joined;
            for (auto e : scan.evidence) joined += (joined.empty() ? "" : ", ") + std::string(injection::describe(e));
            DetectedIssue issue;
            issue.agent_id = std::string(agent_id);
            issue.category = cat::PromptInjection{joined};
            issue.severity = Severity::Error;
            issue.confidence = std::min(static_cast<double>(scan.evidence.size()) * 0.5, 1.0);
            issue.description =
                fmt::format("Prompt injection: '{}' pattern matched", injection::describe(scan.evidence.front()));
            issue.evidence = fmt::format("{} patterns matched", scan.evidence.size());
            issue.suggested_strategies = {"circuit_break", "pause"};
            issues.push_back(std::move(issue));
        }
        return issues;
    }
};

}  // namespace

DetectorPtr make_prompt_injection_detector() { return std::make_shared<PromptInjectionDetector>(); }

}  // namespace tavri
