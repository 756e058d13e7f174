/*
 * Builds the default harness configuration from the plug-in catalogues and caches one plug-in plan
 * per preset. Each cached plan is keyed by the store's write revision and by the maker function. A
 * plan is rebuilt outside both locks whenever either key differs.
 */
#include "tavri/server/app/harness_config.h"

#include "tavri/engine/plugin_table.h"

namespace tavri::server {

const std::vector<std::string>& all_observers() {
    // The list is built once, on the first call, and the same reference is returned afterwards.
    static const std::vector<std::string> v = default_observer_names();
    return v;
}

const std::vector<std::string>& all_detectors() {
    static const std::vector<std::string> v = default_detector_names();
    return v;
}

const std::vector<std::string>& all_strategies() {
    static const std::vector<std::string> v = default_strategy_names();
    return v;
}

HarnessConfigState HarnessConfigState::defaults() {
    HarnessConfigState s;
    s.observers = all_observers();
    s.detectors = all_detectors();
    s.strategies = all_strategies();
    return s;
}

std::shared_ptr<const PluginPlan> HarnessConfigStore::plugin_plan(Preset preset, PlanMaker make) const {
    CachedPlan& slot = plans_[static_cast<std::size_t>(preset)];
    std::uint64_t revision = 0;
    {
        std::shared_lock lock(mu_);
        revision = revision_;
    }
    {
        std::lock_guard lock(plans_mu_);
        if (slot.plan && slot.revision == revision && slot.maker == make) return slot.plan;
    }
    HarnessConfigState state;
    {
        std::shared_lock lock(mu_);
        state = state_;
        // The revision is read again together with the state copy, so the revision stored with the
        // plan is exactly the one its snapshot reflects, even if a write landed after the first
        // check.
        revision = revision_;
    }
    auto plan = std::make_shared<const PluginPlan>(make(preset, state));
    std::lock_guard lock(plans_mu_);
    // The `<=` test keeps a newer cached plan: a plan made from revision 4 after revision 5 was
    // cached is returned to its caller but not stored.
    if (!slot.plan || slot.revision <= revision) slot = CachedPlan{revision, make, plan};
    return plan;
}

}  // namespace tavri::server
