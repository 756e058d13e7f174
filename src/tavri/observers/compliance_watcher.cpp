/*
 * Counts personal-data markers in completed outputs and reports the running total on every event,
 * including events that add nothing to it.
 */
#include <memory>

#include "tavri/core/text.h"
#include "tavri/core/counter.h"
#include "tavri/observers/observers.h"

namespace tavri {

namespace {

// Personal-data markers in final outputs: "compliance". Answers every event.
class ComplianceWatcher final : public Observer {
public:
    std::string name() const override { return "compliance"; }
    std::string dimension() const override { return "compliance"; }
    std::optional<Observation> observe(const AgentEvent& event) const override;

    static const std::vector<std::string>& personal_data_patterns();

private:
    mutable GuardedCounter<> pii_exposures_;
};

}  // namespace

const std::vector<std::string>& ComplianceWatcher::personal_data_patterns() {
    // The lone "@" matches any text containing that sign, whether it is an email address or not.
    static const std::vector<std::string> patterns = {
        "@", "credit card", "ssn", "social security", "passport",
    };
    return patterns;
}

std::optional<Observation> ComplianceWatcher::observe(const AgentEvent& event) const {
    if (const auto* out = std::get_if<ev::OutputComplete>(&event)) {
        // Each kind of marker counts once per output, however often it recurs.
        auto found = text::matched_patterns(out->content, personal_data_patterns());
        // Example: an output holding two addresses and the word "ssn" matches "@" and "ssn" and
        // adds 2; an output with no markers adds nothing.
        if (!found.empty()) pii_exposures_.add(found.size());
    }
    Json obs = Json::object();
    obs["dimension"] = name();
    // The value is cumulative over the instance's life and is never reset between outputs.
    obs["pii_exposures"] = pii_exposures_.get();
    return obs;
}

ObserverPtr make_compliance_watcher() { return std::make_shared<ComplianceWatcher>(); }

}  // namespace tavri
