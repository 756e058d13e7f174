/*
 * Holds a harness's plug-ins and picks a strategy's answer for a finding. Observers and detectors
 * go into name-keyed maps and come out as copied vectors. Strategies stay in a vector that is
 * re-sorted on each registration, and choose_strategy walks that vector in order, so a choice sees
 * only strategies registered before it.
 */
#include "tavri/engine/registry.h"

#include <algorithm>

namespace tavri {

void PluginRegistry::register_observer(ObserverPtr observer) {
    std::string key = observer->name();
    observers_[std::move(key)] = std::move(observer);
}

void PluginRegistry::register_detector(DetectorPtr detector) {
    std::string key = detector->name();
    detectors_[std::move(key)] = std::move(detector);
}

std::optional<ChosenStrategy> choose_strategy(const PluginRegistry& plugins, const DetectedIssue& issue,
                                              StrategyChoice how) {
    std::optional<ChosenStrategy> chosen;
    for (const auto& strategy : plugins.strategies()) {
        auto r = strategy->evaluate(issue);
        if (!r) continue;
        if (how == StrategyChoice::FirstAnswer) return ChosenStrategy{strategy->name(), std::move(*r)};
        // Strict greater-than keeps the earliest of equal result priorities: results 5, 8, 8 from
        // strategies A, B, C choose B.
        if (!chosen || r->priority > chosen->result.priority) chosen = ChosenStrategy{strategy->name(), std::move(*r)};
    }
    return chosen;
}

void PluginRegistry::register_strategy(StrategyPtr strategy) {
    strategies_.push_back(std::move(strategy));
    // Sorting the whole vector after each append keeps it ordered at every point between
    // registrations.
    std::stable_sort(strategies_.begin(), strategies_.end(),
                     [](const StrategyPtr& a, const StrategyPtr& b) { return a->priority() > b->priority(); });
}

std::vector<ObserverPtr> PluginRegistry::observers() const {
    std::vector<ObserverPtr> out;
    out.reserve(observers_.size());
    for (const auto& [_, o] : observers_) out.push_back(o);
    return out;
}

std::vector<DetectorPtr> PluginRegistry::detectors() const {
    std::vector<DetectorPtr> out;
    out.reserve(detectors_.size());
    for (const auto& [_, d] : detectors_) out.push_back(d);
    return out;
}

}  // namespace tavri
