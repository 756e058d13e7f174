#include "tavri/server/app/harness_config.h"

#include "tavri/engine/plugin_table.h"

namespace tavri::server {

const std::vector<std::string>& all_observers() {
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

}  // namespace tavri::server
