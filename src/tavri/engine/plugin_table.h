// The plug-in tables: the one place where each plug-in the harness knows is
// listed with its name, the constructor values the harness uses and its
// place in every published list.
//
// The factory (name -> plug-in), the catalogues (list_observers() and
// friends) and the server configuration's default lists all derive from
// these rows, so adding a plug-in means adding one row. Each table is in
// catalogue order; `default_rank` is the row's place in the server
// configuration's default list (which for strategies is a different order).
//
// Rows are immutable static data; every function here is safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/plugin.h"

namespace tavri {

template <class Ptr>
struct PluginRow {
    std::string_view name;     // the registry key; equals the plug-in's name()
    Ptr (*make)();             // a new instance with the harness's constructor values
    std::size_t default_rank;  // place in the server configuration's default list
    std::string_view title;        // what the dashboard calls it ("Token Watcher")
    std::string_view description;  // one line on what it does
    // Whether an instance keeps what it saw between calls (counters, files
    // seen). Such a plug-in answers differently the second time it is
    // asked the same thing, so a set that is reused makes it new for each
    // use (plugin_plan.h). Every observer keeps state; the flag matters
    // for detectors and strategies.
    bool keeps_state = false;
};

// All rows of one family, in catalogue order.
std::span<const PluginRow<ObserverPtr>> observer_rows();
std::span<const PluginRow<DetectorPtr>> detector_rows();
std::span<const PluginRow<StrategyPtr>> strategy_rows();

// The catalogues in their published order (12 observers, 16 detectors in
// finding-category order, 14 strategies).
std::vector<const char*> catalogue_observers();
std::vector<const char*> catalogue_detectors();
std::vector<const char*> catalogue_strategies();

// The server configuration's default lists: every known plug-in, ordered by
// `default_rank`.
std::vector<std::string> default_observer_names();
std::vector<std::string> default_detector_names();
std::vector<std::string> default_strategy_names();

}  // namespace tavri
