// PluginPlan: a plug-in set worked out once and instantiated for each use.
//
// Building a registry resolves names through the plug-in tables, constructs
// every plug-in and sorts the strategies; a server that needs the same set
// for every event of a session does that work once per preset here. Each
// use then takes the plug-ins in the registry's order: those that keep no
// state between calls are shared by every use, while every observer and
// every detector whose row says it keeps state (plugin_table.h) is made new
// for each use, so nothing one event or session saw reaches another.
// A use of the plan therefore answers exactly as a registry built afresh
// for that use would.
//
// Thread safety: a plan is immutable after construction; any number of
// threads may instantiate it at once.
#pragma once

#include <cstddef>
#include <vector>

#include "tavri/core/plugin.h"
#include "tavri/engine/registry.h"

namespace tavri {

class PluginPlan {
public:
    // The plan of `registry`'s plug-ins, in its iteration order. A plug-in
    // of no table row (registered by hand) is shared as it is.
    explicit PluginPlan(PluginRegistry registry);

    // The observers for one use: each a new instance.
    std::vector<ObserverPtr> make_observers() const;
    // The detectors for one use: the shared ones and new instances of those
    // that keep state.
    std::vector<DetectorPtr> make_detectors() const;
    // The strategies, shared (none keeps state), in consultation order.
    const PluginRegistry& strategies() const { return registry_; }

    std::size_t observer_count() const { return observers_.size(); }
    std::size_t detector_count() const { return detectors_.size(); }

private:
    template <class Ptr>
    struct Entry {
        Ptr shared;         // used as it is when `make` is null
        Ptr (*make)() = nullptr;
    };
    PluginRegistry registry_;
    std::vector<Entry<ObserverPtr>> observers_;
    std::vector<Entry<DetectorPtr>> detectors_;
};

}  // namespace tavri
