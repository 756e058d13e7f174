/*
 * Flags an agent that wrote code in the cycle but never mentioned a test. Both entry points reduce
 * their input to two flags, whether any write happened and whether any test mention was seen, and
 * pass them to judge, which builds the one possible finding. The flags carry no order, so a test
 * mention anywhere in the cycle clears the finding.
 */
#include <algorithm>
#include <string>

#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

class AccuracyRiskDetector final : public Detector {
public:
    std::string name() const override { return "accuracy_risk"; }
    std::string description() const override {
        return "Detects generated code without tests or verification";
    }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        bool wrote = false;
        bool tested = false;
        for (const auto& obs : observations) {
            // Only the exact tool name "write" sets the flag.
            if (json_str(obs, "tool") == "write") wrote = true;
            // Any command line naming a test (pytest, cargo test, ...) counts.
            if (auto content = json_str(obs, "content");
                content && content->find("test") != std::string::npos)
                tested = true;
        }
        return judge(agent_id, wrote, tested);
    }

    std::vector<DetectedIssue> detect_window(std::string_view agent_id, const ObservationWindow& window) const override {
        // Applies the same rule to the window's running counts instead of scanning the
        // observations.
        return judge(agent_id, window.writes() > 0, window.test_mentions() > 0);
    }

private:
    static std::vector<DetectedIssue> judge(std::string_view agent_id, bool wrote, bool tested) {
        // There is nothing to report when no code was written or when a test was seen.
        if (!wrote || tested) return {};

        DetectedIssue issue;
        issue.agent_id = std::string(agent_id);
        issue.category = cat::AccuracyRisk{{"no_tests"}};
        issue.severity = Severity::Warning;
        issue.confidence = 0.8;
        issue.description = "Code generated but no tests executed";
        issue.evidence = "WriteFile without subsequent test execution";
        issue.suggested_strategies = {"nudge"};
        return {std::move(issue)};
    }
};

}  // namespace

DetectorPtr make_accuracy_risk_detector() { return std::make_shared<AccuracyRiskDetector>(); }

}  // namespace tavri
