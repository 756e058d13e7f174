/*
 * Reports circular waits between two agents. detect keeps the latest wait record for each waiting
 * agent, then checks each wait at or past timeout_secs_ to see whether its target is in turn
 * waiting for the waiter. Cycles through three or more agents are not followed.
 */
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

class DeadlockDetector final : public Detector {
public:
    explicit DeadlockDetector(std::uint64_t timeout_secs) : timeout_secs_(timeout_secs) {}

    std::string name() const override { return "deadlock"; }
    std::string description() const override { return "Detects circular wait between agents"; }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        // Only the latest wait of each agent matters; later observations win.
        std::map<std::string, std::pair<std::string, std::uint64_t>> waits;
        for (const auto& obs : observations) {
            auto waiting = json_str(obs, "waiting_agent");
            auto target = json_str(obs, "waiting_for");
            auto secs = json_u64(obs, "wait_duration_secs");
            // A record missing any of the three members is skipped entirely.
            if (!waiting || !target || !secs) continue;
            waits[*waiting] = {*target, *secs};
        }

        std::vector<DetectedIssue> issues;
        for (const auto& [waiter, entry] : waits) {
            const auto& [target, secs] = entry;
            // Example with timeout 60: A waits 70 s for B and B waits 10 s for A. Only A's entry
            // passes, so one Deadlock{{A, B}, 70} results. Had B also waited 60 s or more, the
            // pair would be reported twice, once from each side.
            if (secs < timeout_secs_) continue;
            // The reverse wait closes the cycle whatever its own duration.
            auto back = waits.find(target);
            if (back == waits.end() || back->second.first != waiter) continue;
            DetectedIssue issue;
            // agent_id is the observed agent, while the two waiters go into the category.
            issue.agent_id = std::string(agent_id);
            issue.category = cat::Deadlock{{waiter, target}, secs};
            issue.severity = Severity::Error;
            issue.confidence = 1.0;
            issue.description = fmt::format("Deadlock: {}↔{} ({}s)", waiter, target, secs);
            issue.evidence = fmt::format("Circular wait {}s", secs);
            issue.suggested_strategies = {"reroute"};
            issues.push_back(std::move(issue));
        }
        return issues;
    }

private:
    std::uint64_t timeout_secs_;
};

}  // namespace

DetectorPtr make_deadlock_detector(std::uint64_t timeout_secs) {
    return std::make_shared<DeadlockDetector>(timeout_secs);
}

}  // namespace tavri
