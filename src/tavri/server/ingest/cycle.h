// The server pipeline cycle: what runs over every ingested event.
//
// For each envelope the plug-in set of the session's preset is taken,
// narrowed to the plug-ins the server-wide harness configuration enables:
// worked out once per preset and configuration (engine/plugin_plan.h), with
// new observers, and new detectors where they keep state, for every
// envelope, so it answers as a set built afresh would.
// Its observers look at the event; the event and the observations go into
// the session and the event goes out on the session's live channel. On every
// third counted event and on every tool result the detectors look at the
// session's stored observations, each finding is offered to the strategies,
// and the server's own rules add their findings. Finally the session's
// health score is recomputed.
//
// Locks: the store lock is taken around each step that reads or writes the
// session and never across a plug-in call; the configuration lock only
// while its revision is read (and its three name lists copied when the plan
// is made again), never together with the store's.
// Two envelopes of one session may therefore interleave between steps; each
// step is consistent on its own. A session removed meanwhile makes the
// remaining steps skip their writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/events.h"
#include "tavri/core/json.h"
#include "tavri/core/presets.h"
#include "tavri/engine/plugin_plan.h"
#include "tavri/engine/registry.h"
#include "tavri/server/app/harness_config.h"
#include "tavri/server/ingest/server_rules.h"
#include "tavri/server/ingest/session_rules.h"
#include "tavri/server/store/store.h"

namespace tavri::server::ingest {

// The full registry of the preset a session's preset name runs
// (parse_preset: names and aliases, everything else solo).
PluginRegistry build_registry_for_preset(std::string_view name);

// Loops, credentials and prompt injections are judged by the server's own
// rules over tool calls and screened hook inputs (server_rules.h); the
// loop, secret_leak and prompt_injection detectors, which see observations
// only (a call's start and end are two, and stored text is already
// redacted), are left out of the server's plug-in sets.
bool judged_per_call(std::string_view detector);

// The plug-ins of the session's preset (solo for a missing session) that
// the configuration also names, but for the detectors judged per call;
// strategies keep their priority order.
PluginRegistry build_plugin_set(const SessionStore& store, const HarnessConfigStore& config,
                                const std::string& session_id);

// The plug-ins of the preset named `preset` that `config` also names, but
// for the detectors judged per call.
PluginRegistry filtered_registry(Preset preset, const HarnessConfigState& config);

// The plug-ins one cycle runs: observers and detectors in the order a
// registry lists them, and the strategies of `strategies`.
struct PluginSet {
    std::vector<ObserverPtr> observers;
    std::vector<DetectorPtr> detectors;
    const PluginRegistry* strategies = nullptr;
    std::shared_ptr<const PluginPlan> plan;  // keeps *strategies alive when set

    // The plug-ins of `registry`, which must outlive the set.
    static PluginSet of(const PluginRegistry& registry);
};

// The same plug-ins as build_plugin_set, from the configuration's plan of
// the session's preset (made once per preset and configuration change).
PluginSet plugin_set_for(const SessionStore& store, const HarnessConfigStore& config, const std::string& session_id);

// What one cycle produced: the observers' values, the entries of its
// detection run and the health value (null without an event).
struct CycleResult {
    std::vector<Json> observations;
    Findings findings;
    Json health;  // null when the envelope produced no event

    // {"detections", "health", "interventions", "observations", "strategies"};
    // moves the lists out.
    Json to_json() &&;
    // The same object's compact text (as Response::json writes it),
    // appended to `out` without building the object first.
    void write_json(std::string& out) const;
};

// Detection runs when the counted events are a multiple of three, and after
// every tool result.
bool detection_due(std::uint64_t event_count, std::string_view hook_name);

// The event endpoint's cycle. Without an event nothing happens and the
// result is empty with a null health value. `env` gives the time (whether
// the agent waits on the model API, when a session ended).
CycleResult run_event_cycle(SessionStore& store, const PluginSet& plugins, const std::string& session_id,
                            const std::string& agent_id, std::string_view hook_name,
                            const std::optional<AgentEvent>& event, const Env& env);
CycleResult run_event_cycle(SessionStore& store, const PluginRegistry& plugins, const std::string& session_id,
                            const std::string& agent_id, std::string_view hook_name,
                            const std::optional<AgentEvent>& event, const Env& env);

// The batch endpoint's cycle: like the event cycle, but the hook name is
// recorded beside the event, up to 500 observations are kept and each event
// also stores a synthesised observation, every strategy is asked and the
// highest priority answers (its entry carries priority and reasoning), and
// the batch state rules end the cycle. Returns the result object.
Json run_pipeline_cycle(SessionStore& store, const std::string& session_id, const std::string& agent_id,
                        const std::string& hook_name, const PluginSet& plugins, const AgentEvent& event,
                        const EnvelopeFlags& flags, const Json& payload, const Env& env);
Json run_pipeline_cycle(SessionStore& store, const std::string& session_id, const std::string& agent_id,
                        const std::string& hook_name, const PluginRegistry& plugins, const AgentEvent& event,
                        const EnvelopeFlags& flags, const Json& payload, const Env& env);

}  // namespace tavri::server::ingest
