/*
 * Splits a registry's observers and detectors into shared instances and makers taken from the
 * plug-in table rows, so each use gets fresh instances only where a maker is kept. The registry
 * itself is kept for its strategies.
 */
#include "tavri/engine/plugin_plan.h"

#include <utility>

#include "tavri/engine/plugin_table.h"

namespace tavri {

namespace {

template <class Ptr>
const PluginRow<Ptr>* row_of(std::span<const PluginRow<Ptr>> rows, const std::string& name) {
    for (const auto& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

template <class Entry, class Ptr>
std::vector<Ptr> instances(const std::vector<Entry>& entries) {
    std::vector<Ptr> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) out.push_back(e.make != nullptr ? e.make() : e.shared);
    return out;
}

}  // namespace

// Moves each observer and detector pointer out of registry_, which afterwards serves only for
// strategies. Observers with a row always keep their maker; detectors keep theirs only when the
// row says it keeps state.
PluginPlan::PluginPlan(PluginRegistry registry) : registry_(std::move(registry)) {
    for (ObserverPtr& o : registry_.observers()) {
        const auto* row = row_of(observer_rows(), o->name());
        observers_.push_back({std::move(o), row != nullptr ? row->make : nullptr});
    }
    for (DetectorPtr& d : registry_.detectors()) {
        const auto* row = row_of(detector_rows(), d->name());
        detectors_.push_back({std::move(d), row != nullptr && row->keeps_state ? row->make : nullptr});
    }
}

std::vector<ObserverPtr> PluginPlan::make_observers() const {
    return instances<Entry<ObserverPtr>, ObserverPtr>(observers_);
}

std::vector<DetectorPtr> PluginPlan::make_detectors() const {
    return instances<Entry<DetectorPtr>, DetectorPtr>(detectors_);
}

}  // namespace tavri
