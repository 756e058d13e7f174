// The server-wide harness configuration: which observers, detectors and
// strategies the ingestion pipeline may run, the named preset and the
// dry-run flag. It lives in memory only; every start begins from the
// defaults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "tavri/core/presets.h"
#include "tavri/core/shared_mutex.h"
#include "tavri/engine/plugin_plan.h"

#include "tavri/server/app/remediation_mode.h"
#include "tavri/version.h"

namespace tavri::server {

// The configuration's version text (the package version); there is no
// version history.
inline constexpr const char* kHarnessConfigVersion = kTavriVersion;

struct HarnessConfigState {
    std::string preset = "claude-code";
    std::vector<std::string> observers, detectors, strategies;
    bool dry_run = false;
    // What the native hook route sends back to the agent (remediation_mode.h).
    RemediationMode remediation = RemediationMode::Observe;

    // The mode actually in force: dry_run forces observe.
    RemediationMode effective_remediation() const { return dry_run ? RemediationMode::Observe : remediation; }

    // preset "claude-code", the three full catalogues, dry_run false,
    // remediation observe.
    static HarnessConfigState defaults();
    bool operator==(const HarnessConfigState&) const = default;
};

// The fixed catalogues, equal to the default lists and never changed:
// 12 observers, 16 detectors, 14 strategies, in catalogue order.
const std::vector<std::string>& all_observers();
const std::vector<std::string>& all_detectors();
const std::vector<std::string>& all_strategies();

// The shared configuration behind its reader-writer lock. When a caller
// needs the session store's lock as well, it takes the store's first.
class HarnessConfigStore {
public:
    HarnessConfigStore() : state_(HarnessConfigState::defaults()) {}

    template <class F>
    auto read(F&& f) const -> std::invoke_result_t<F, const HarnessConfigState&> {
        std::shared_lock lock(mu_);
        return f(state_);
    }
    // Every write counts as a change (the plug-in plans are made again).
    template <class F>
    auto write(F&& f) -> std::invoke_result_t<F, HarnessConfigState&> {
        std::unique_lock lock(mu_);
        ++revision_;
        return f(state_);
    }
    HarnessConfigState snapshot() const {
        std::shared_lock lock(mu_);
        return state_;
    }

    // How `make` turns a preset and a configuration into a plug-in plan.
    using PlanMaker = PluginPlan (*)(Preset, const HarnessConfigState&);
    // The plug-in plan of `preset` under the current configuration: made by
    // `make` the first time it is asked for and again after every write,
    // from a snapshot and outside both locks (two callers may both make it;
    // either result is the same and one is kept). A plan made from a
    // configuration that changed meanwhile is returned to its caller (it
    // matches the snapshot that caller's envelope saw) but not kept.
    std::shared_ptr<const PluginPlan> plugin_plan(Preset preset, PlanMaker make) const;

private:
    mutable SharedMutex mu_;
    HarnessConfigState state_;
    std::uint64_t revision_ = 0;  // guarded by mu_

    struct CachedPlan {
        std::uint64_t revision = 0;
        PlanMaker maker = nullptr;
        std::shared_ptr<const PluginPlan> plan;
    };
    mutable std::mutex plans_mu_;  // never held with mu_
    mutable std::array<CachedPlan, kPresetCount> plans_;
};

using SharedHarnessConfig = std::shared_ptr<HarnessConfigStore>;

}  // namespace tavri::server
