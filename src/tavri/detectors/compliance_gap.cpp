/*
 * Turns every observation that carries a compliance_gap string into a Critical finding with full
 * confidence. The gap text fills the category and both messages, and nothing is kept between
 * calls.
 */
#include <string>

#include <fmt/format.h>

#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

class ComplianceGapDetector final : public Detector {
public:
    std::string name() const override { return "compliance_gap"; }
    std::string description() const override {
        return "Detects skipped human gates, audit gaps, PII exposure";
    }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        std::vector<DetectedIssue> issues;
        // There is no deduplication: two observations naming the same gap give two findings, in
        // observation order.
        for (const auto& obs : observations) {
            auto gap = json_str(obs, "compliance_gap");
            // Skips observations where json_str finds no compliance_gap string.
            if (!gap) continue;
            DetectedIssue issue;
            issue.agent_id = std::string(agent_id);
            issue.category = cat::ComplianceGap{*gap};
            issue.severity = Severity::Critical;
            issue.confidence = 1.0;
            issue.description = fmt::format("Compliance gap: {}", *gap);
            issue.evidence = fmt::format("Gap detected: {}", *gap);
            issue.suggested_strategies = {"circuit_break", "pause", "quarantine"};
            issues.push_back(std::move(issue));
        }
        return issues;
    }
};

}  // namespace

DetectorPtr make_compliance_gap_detector() { return std::make_shared<ComplianceGapDetector>(); }

}  // namespace tavri
