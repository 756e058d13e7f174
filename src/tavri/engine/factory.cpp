/*
 * Turns plug-in names into instances by scanning the plug-in tables, either one name at a time or
 * a whole list into a registry. Each registration walks its names in order, makes a new instance
 * for every match and logs a warning for any name without a row. A preset builds its registry from
 * its observer, detector and strategy names, in that order.
 */
#include "tavri/engine/factory.h"

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/engine/plugin_table.h"

namespace tavri {

namespace {

// This is a linear scan with exact comparison. The first matching row wins, and every call makes a
// new instance.
template <class Ptr>
Ptr lookup(std::span<const PluginRow<Ptr>> rows, std::string_view name) {
    for (const auto& row : rows)
        if (row.name == name) return row.make();
    return nullptr;
}

template <class Ptr, class Register>
void register_all(std::span<const PluginRow<Ptr>> table, const char* kind, const std::vector<std::string>& names,
                  Register&& reg) {
    for (const auto& name : names) {
        // A name listed twice is looked up and passed to reg twice.
        if (Ptr p = lookup(table, name)) {
            reg(std::move(p));
        } else {
            log::warn(fmt::format("Unknown {} '{}' \u2014 skipping", kind, log::value(name)));
        }
    }
}

// Copies the preset's C strings so they go through the same path as named lists.
std::vector<std::string> to_strings(const std::vector<const char*>& v) { return {v.begin(), v.end()}; }

}  // namespace

ObserverPtr make_observer(std::string_view name) { return lookup(observer_rows(), name); }
DetectorPtr make_detector(std::string_view name) { return lookup(detector_rows(), name); }
StrategyPtr make_strategy(std::string_view name) { return lookup(strategy_rows(), name); }

void register_observers(PluginRegistry& registry, const std::vector<std::string>& names) {
    register_all(observer_rows(), "observer", names, [&](ObserverPtr p) { registry.register_observer(std::move(p)); });
}

void register_detectors(PluginRegistry& registry, const std::vector<std::string>& names) {
    register_all(detector_rows(), "detector", names, [&](DetectorPtr p) { registry.register_detector(std::move(p)); });
}

void register_strategies(PluginRegistry& registry, const std::vector<std::string>& names) {
    register_all(strategy_rows(), "strategy", names, [&](StrategyPtr p) { registry.register_strategy(std::move(p)); });
}

PluginRegistry build_registry_from_preset(Preset preset) {
    PluginRegistry registry;
    register_observers(registry, to_strings(preset_observers(preset)));
    register_detectors(registry, to_strings(preset_detectors(preset)));
    register_strategies(registry, to_strings(preset_strategies(preset)));
    return registry;
}

}  // namespace tavri
