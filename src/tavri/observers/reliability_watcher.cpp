/*
 * Turns failures into a running error rate. An ev::Failed event, or a tool call that ended with
 * is_error set, adds a failure, and a tool call that ended without it adds a success. Every event,
 * counted or not, gets back the current rate and the total number of operations.
 */
#include <memory>

#include "tavri/core/counter.h"
#include "tavri/observers/observers.h"

namespace tavri {

namespace {

// Error rate of operations: "reliability". Answers every event.
class ReliabilityWatcher final : public Observer {
public:
    std::string name() const override { return "reliability"; }
    std::string dimension() const override { return "reliability"; }
    std::optional<Observation> observe(const AgentEvent& event) const override;

private:
    mutable GuardedCounter<> failures_;
    mutable GuardedCounter<> successes_;
};

}  // namespace

std::optional<Observation> ReliabilityWatcher::observe(const AgentEvent& event) const {
    if (std::holds_alternative<ev::Failed>(event)) {
        failures_.add();
    } else if (const auto* end = std::get_if<ev::ToolCallEnd>(&event)) {
        if (end->result.is_error) {
            failures_.add();
        } else {
            successes_.add();
        }
    }

    std::uint64_t failures = failures_.get();
    std::uint64_t successes = successes_.get();
    std::uint64_t total = failures + successes;
    // Zero operations report a rate of 0.0 instead of dividing by zero; with 1 failure and 3
    // successes the rate is 1 / 4 = 0.25.
    double rate = total == 0 ? 0.0 : static_cast<double>(failures) / static_cast<double>(total);

    Json obs = Json::object();
    obs["dimension"] = name();
    obs["error_rate"] = json_number(rate);
    obs["total_ops"] = total;
    return obs;
}

ObserverPtr make_reliability_watcher() { return std::make_shared<ReliabilityWatcher>(); }

}  // namespace tavri
