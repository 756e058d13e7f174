/*
 * Flags each observation that reports both a resource name and a usage percentage above that
 * resource's limit, giving one issue per such observation. Disk has its own limit and every other
 * resource shares a second limit, both fixed at construction. Severity rises to Error above
 * kErrorPct whichever limit applied.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

// Above this a resource is about to run out whatever its own threshold.
constexpr double kErrorPct = 95.0;

class ResourceExhaustionDetector final : public Detector {
public:
    // The first value becomes the disk limit and the second the limit for every other resource;
    // the table passes 80.0 and 90.0.
    ResourceExhaustionDetector(double disk_pct, double other_pct)
        : disk_pct_(disk_pct), other_pct_(other_pct) {}

    std::string name() const override { return "resource_exhaustion"; }
    std::string description() const override { return "Detects disk/memory/network exhaustion"; }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        std::vector<DetectedIssue> issues;
        for (const auto& obs : observations) {
            auto resource = json_str(obs, "resource");
            auto usage = json_f64(obs, "usage_pct");
            if (!resource || !usage) continue;
            // A full disk stops every tool at once, so it is flagged earlier.
            const double threshold = *resource == "disk" ? disk_pct_ : other_pct_;
            // The negated comparison also skips a NaN usage. Example: memory at 92 against 90
            // passes, is a Warning since 92 is not above 95, and gets confidence min(92/90, 1) =
            // 1.0.
            if (!(*usage > threshold)) continue;

            DetectedIssue issue;
            issue.agent_id = std::string(agent_id);
            issue.severity = *usage > kErrorPct ? Severity::Error : Severity::Warning;
            issue.confidence = std::min(*usage / threshold, 1.0);
            issue.description = fmt::format("{} usage at {:.0f}%", *resource, *usage);
            issue.evidence = fmt::format("{}: {:.0f}%", *resource, *usage);
            issue.suggested_strategies = {"compact", "pause"};
            // Set last because it moves the resource name, which the two format calls above still
            // read.
            issue.category = cat::ResourceExhaustion{std::move(*resource), *usage};
            issues.push_back(std::move(issue));
        }
        return issues;
    }

private:
    double disk_pct_;
    double other_pct_;
};

}  // namespace

DetectorPtr make_resource_exhaustion_detector(double warn_pct, double crit_pct) {
    return std::make_shared<ResourceExhaustionDetector>(warn_pct, crit_pct);
}

}  // namespace tavri
