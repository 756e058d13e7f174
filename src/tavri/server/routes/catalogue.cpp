/*
 * Builds the single catalogue answer from several sources: the version, the observer, detector and
 * strategy rows of the engine's plug-in tables, the presets with their plug-in names, and the two
 * fixed mode tables below. Plug-in lists are sorted by default_rank before output, while presets
 * follow all_presets() and modes keep their array order. The handler reads nothing from AppState
 * or the request, so every call gets the same body.
 */
#include "tavri/server/routes/catalogue.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "tavri/core/presets.h"
#include "tavri/engine/plugin_table.h"
#include "tavri/server/hooks/hooks.h"
#include "tavri/server/app/remediation_mode.h"
#include "tavri/version.h"

namespace tavri::server::routes {

namespace {

// Holds views over string literals, which lets the mode tables below be constexpr arrays that need
// no allocation.
struct ModeText {
    std::string_view title, description;
};

// What each remediation mode does, in the order a chooser lists them.
constexpr std::array<std::pair<RemediationMode, ModeText>, 3> kRemediationModes{{
    {RemediationMode::Observe, {"Observe", "nothing goes back to the agent"}},
    {RemediationMode::Advise, {"Advise", "interventions reach the agent as hook context"}},
    {RemediationMode::Enforce, {"Enforce", "advise, and blocking interventions deny tool calls"}},
}};

// mode_list emits entries in array order, so reordering these rows reorders the hook modes in the
// answer.
constexpr std::array<std::pair<HookMode, ModeText>, 4> kHookModes{{
    {HookMode::Auto, {"Auto", "http where the installed Claude Code supports it, command otherwise"}},
    {HookMode::Command, {"Command", "every hook call runs the Node.js hook script"}},
    {HookMode::Http, {"HTTP", "Claude Code posts each hook input to the server itself"}},
    {HookMode::None, {"None", "no hooks are installed or changed"}},
}};

// In the order of the server configuration's lists (default_rank).
template <class Row>
Json plugin_list(std::span<const Row> rows) {
    // Pointers are sorted instead of copies, which leaves the row table unchanged; for ranks 2, 0,
    // 1 the output lists the rank-0 row, then rank 1, then rank 2.
    std::vector<const Row*> ordered;
    for (const Row& r : rows) ordered.push_back(&r);
    // std::sort is not stable, so rows that share a default_rank may come out in either order.
    std::sort(ordered.begin(), ordered.end(), [](const Row* a, const Row* b) { return a->default_rank < b->default_rank; });
    Json out = Json::array();
    for (const Row* r : ordered)
        out.push_back(Json{{"id", r->name}, {"title", r->title}, {"description", r->description}});
    return out;
}

// N is deduced from the array, so adding a mode needs only the table's declared size changed.
template <class Mode, std::size_t N>
Json mode_list(const std::array<std::pair<Mode, ModeText>, N>& modes) {
    // Each mode's id comes from to_string(mode), so the ids match the mode names used elsewhere,
    // not the titles.
    Json out = Json::array();
    for (const auto& [mode, t] : modes)
        out.push_back(Json{{"id", to_string(mode)}, {"title", t.title}, {"description", t.description}});
    return out;
}

// Turns a preset's plug-in name list into a JSON array of strings, in the list's own order.
Json names(const std::vector<const char*>& list) {
    Json out = Json::array();
    for (const char* n : list) out.push_back(n);
    return out;
}

Response catalogue(const AppState&, const Request&) {
    Json presets = Json::array();
    // One entry per preset, each carrying its own observer, detector and strategy names.
    for (Preset p : all_presets())
        presets.push_back(Json{{"name", preset_name(p)},
                               {"observers", names(preset_observers(p))},
                               {"detectors", names(preset_detectors(p))},
                               {"strategies", names(preset_strategies(p))}});
    Json body = Json::object();
    // The version comes from kTavriVersion.
    body["version"] = kTavriVersion;
    body["observers"] = plugin_list(observer_rows());
    body["detectors"] = plugin_list(detector_rows());
    body["strategies"] = plugin_list(strategy_rows());
    body["presets"] = std::move(presets);
    body["remediation_modes"] = mode_list(kRemediationModes);
    body["hook_modes"] = mode_list(kHookModes);
    return Response::json(body);
}

}  // namespace

std::vector<Route> catalogue_routes() { return {{"GET", "/api/v1/catalogue", catalogue}}; }

}  // namespace tavri::server::routes
