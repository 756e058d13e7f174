#include "tavri/server/ingest/cycle.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "tavri/core/findings.h"
#include "tavri/core/hook_events.h"
#include "tavri/core/json_writer.h"
#include "tavri/core/presets.h"
#include "tavri/engine/factory.h"
#include "tavri/server/ingest/health_score.h"
#include "tavri/server/ingest/judgement.h"
#include "tavri/server/ingest/observation_mirror.h"
#include "tavri/server/telemetry/join.h"

namespace tavri::server::ingest {

PluginRegistry build_registry_for_preset(std::string_view name) { return build_registry_from_preset(parse_preset(name)); }

namespace {

// The preset's names that also occur in `enabled`, in the preset's order.
std::vector<std::string> enabled_names(const std::vector<const char*>& preset, const std::vector<std::string>& enabled) {
    std::vector<std::string> out;
    for (const char* n : preset)
        if (std::find(enabled.begin(), enabled.end(), n) != enabled.end()) out.emplace_back(n);
    return out;
}

}  // namespace

bool judged_per_call(std::string_view detector) {
    return detector == "loop" || detector == "secret_leak" || detector == "prompt_injection";
}

PluginRegistry filtered_registry(Preset preset, const HarnessConfigState& cfg) {
    // Constructing only the plug-ins that pass the filter gives the same set
    // as building the whole preset and dropping the others.
    PluginRegistry registry;
    register_observers(registry, enabled_names(preset_observers(preset), cfg.observers));
    std::vector<std::string> detectors = enabled_names(preset_detectors(preset), cfg.detectors);
    std::erase_if(detectors, [](const std::string& n) { return judged_per_call(n); });
    register_detectors(registry, detectors);
    register_strategies(registry, enabled_names(preset_strategies(preset), cfg.strategies));
    return registry;
}

namespace {

Preset session_preset(const SessionStore& store, const std::string& session_id) {
    return parse_preset(store.read(session_id, [](const SessionRecord& s) { return s.preset; }).value_or("solo"));
}

PluginPlan make_plan(Preset preset, const HarnessConfigState& cfg) { return PluginPlan(filtered_registry(preset, cfg)); }

}  // namespace

PluginRegistry build_plugin_set(const SessionStore& store, const HarnessConfigStore& config,
                                const std::string& session_id) {
    const Preset preset = session_preset(store, session_id);
    return filtered_registry(preset, config.snapshot());
}

PluginSet PluginSet::of(const PluginRegistry& registry) {
    return PluginSet{registry.observers(), registry.detectors(), &registry, nullptr};
}

PluginSet plugin_set_for(const SessionStore& store, const HarnessConfigStore& config, const std::string& session_id) {
    std::shared_ptr<const PluginPlan> plan = config.plugin_plan(session_preset(store, session_id), make_plan);
    PluginSet set{plan->make_observers(), plan->make_detectors(), &plan->strategies(), nullptr};
    set.plan = std::move(plan);
    return set;
}

Json CycleResult::to_json() && {
    return Json{{"detections", std::move(findings.detections)},
                {"health", std::move(health)},
                {"interventions", std::move(findings.interventions)},
                {"observations", std::move(observations)},
                {"strategies", std::move(findings.strategies)}};
}

namespace {

void write_value(std::string& out, const Json& v) { append_json(out, v); }

void write_list(std::string& out, const char* key, const std::vector<Json>& list) {
    out += '"';
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        write_value(out, list[i]);
    }
    out += ']';
}

}  // namespace

void CycleResult::write_json(std::string& out) const {
    // Members in ascending key order, as the object form has them.
    out += '{';
    write_list(out, "detections", findings.detections);
    out += ",\"health\":";
    write_value(out, health);
    out += ',';
    write_list(out, "interventions", findings.interventions);
    out += ',';
    write_list(out, "observations", observations);
    out += ',';
    write_list(out, "strategies", findings.strategies);
    out += '}';
}

bool detection_due(std::uint64_t event_count, std::string_view hook_name) {
    return event_count % 3 == 0 || is_tool_result(hook_name);
}

namespace {

struct Variant {
    bool batch = false;
    std::size_t observation_limit = kMaxObservations;
};

// Offers a finding to the strategies: the first that answers (event
// endpoint), or the highest priority among all answers, earliest first on
// ties (batch endpoint).
void answer_finding(const PluginSet& plugins, const DetectedIssue& issue, bool batch, Findings& out) {
    auto chosen =
        choose_strategy(*plugins.strategies, issue, batch ? StrategyChoice::HighestPriority : StrategyChoice::FirstAnswer);
    if (!chosen) return;
    StrategyResult& r = chosen->result;
    const std::string category = category_name(issue.category);
    const std::string action = debug_text(r.intervention);
    Json entry{{"detection", category}, {"intervention", action}, {"strategy", chosen->strategy}};
    if (batch) {
        entry["priority"] = r.priority;
        entry["reasoning"] = r.reasoning;
    }
    out.strategies.push_back(std::move(entry));
    out.interventions.push_back(Json{{"action", action}, {"strategy", chosen->strategy}});
    out.chosen.push_back({chosen->strategy, category, std::move(r.intervention)});
}

// Runs the detectors over the stored observations, the strategies over
// their findings and the server's rules; records everything in the session.
Findings run_detection(SessionStore& store, const PluginSet& plugins, const std::string& session_id,
                       const std::string& agent_id, const ObservationWindow& observations, bool batch,
                       HealthValues& dims, const Env& env) {
    Findings f;
    // An agent waiting on a retry of the model API is silent, not stalled.
    const bool waiting_on_api =
        store.read(session_id, [&](const SessionRecord& s) { return telemetry::waiting_on_api(s, env.now()); })
            .value_or(false);
    for (const auto& detector : plugins.detectors) {
        for (const DetectedIssue& issue : detector->detect_window(agent_id, observations)) {
            if (waiting_on_api && std::holds_alternative<cat::ConversationStall>(issue.category)) continue;
            f.detections.push_back(detection_json(category_name(issue.category), to_string(issue.severity),
                                                  issue.confidence, issue.description));
            answer_finding(plugins, issue, batch, f);
        }
    }
    if (auto own = store.read(session_id, [](const SessionRecord& s) { return detect_from_events(s); }))
        f.append(std::move(*own));

    store.write(session_id, [&](SessionState& s) {
        for (const Json& d : f.detections) {
            s.detections.push_back(d);
            const Json* cat = json_member(d, "category");
            if (cat == nullptr || !cat->is_string()) continue;
            const std::string& name = cat->get_ref<const std::string&>();
            s.detected_categories.insert(name);
        }
        // Tools the texts could not name safely are not kept either.
        for (const std::string& tool : f.loop_tools)
            if (is_safe_tool_name(tool)) s.loop_reported_tools.insert(tool);
        for (std::uint64_t key : f.remember) {
            s.judgement.raised.insert(key);
            std::erase_if(s.judgement.pending, [key](const PendingFinding& p) { return p.key == key; });
        }
        for (const Json& e : f.strategies) s.strategy_results.push_back(e);
        for (const Json& e : f.interventions) s.interventions.push_back(e);
        while (s.detections.size() > kMaxFindings) s.detections.pop_front();
        while (s.strategy_results.size() > kMaxFindings) s.strategy_results.pop_front();
        while (s.interventions.size() > kMaxFindings) s.interventions.pop_front();
        // The findings just stored count in the score at once.
        if (!f.detections.empty()) {
            dims = with_findings(session_health(s), s);
            s.health_score = health_record(agent_id, dims, overall_health(dims));
        }
    });
    return f;
}

// Steps shared by both variants; `after_health` runs under a last hold of
// the write lock (the batch state rules).
template <class AfterHealth>
CycleResult run_cycle(SessionStore& store, const PluginSet& plugins, const std::string& session_id,
                      const std::string& agent_id, const std::string& hook_name, const AgentEvent& event,
                      const Variant& variant, const Env& env, AfterHealth&& after_health) {
    CycleResult result;

    // Observers work on the event outside any lock.
    for (const auto& observer : plugins.observers)
        if (auto o = observer->observe(event)) result.observations.push_back(std::move(*o));

    std::vector<Json> stored = result.observations;
    if (variant.batch)
        if (auto synth = event_to_observation(event)) stored.push_back(std::move(*synth));

    // Store the event and the observations; decide whether detection is due
    // and, if so, take the shared observation list for the detectors.
    const bool want_copy = !plugins.detectors.empty();
    std::shared_ptr<LiveChannel> live;
    bool due = false;
    std::shared_ptr<const ObservationWindow> snapshot;
    HealthValues dims;
    dims.fill(1.0);  // a session removed meanwhile scores from no observations
    AgentEvent copy = event;  // copied before the lock is taken
    store.write(session_id, [&](SessionState& s) {
        live = s.live.channel();
        store_event(s, std::move(copy), variant.batch ? &hook_name : nullptr);
        s.event_count += 1;
        append_observations(s, std::move(stored), variant.observation_limit);
        // Findings seen while screening this input are raised now, at the
        // call where they appeared.
        due = detection_due(s.event_count, hook_name) || !s.judgement.pending.empty();
        if (due && want_copy) snapshot = shared_observations(s);
        // The health score depends on the stored observations only, and
        // they change only here: scoring them in this same hold saves a
        // second pass under the lock.
        dims = with_findings(session_health(s), s);
        s.health_score = health_record(agent_id, dims, overall_health(dims));
    });
    // Listeners are woken outside the store lock; a send without listeners
    // is simply dropped.
    if (live) live->send(event);

    if (due) {
        static const ObservationWindow kNone;
        result.findings =
            run_detection(store, plugins, session_id, agent_id, snapshot ? *snapshot : kNone, variant.batch, dims, env);
        snapshot.reset();  // before the next envelope's append, so the mirror can change in place
    }

    if (variant.batch) store.write(session_id, [&](SessionState& s) { after_health(s); });
    result.health = health_value_json(dims, overall_health(dims));
    return result;
}

}  // namespace

CycleResult run_event_cycle(SessionStore& store, const PluginRegistry& plugins, const std::string& session_id,
                            const std::string& agent_id, std::string_view hook_name,
                            const std::optional<AgentEvent>& event, const Env& env) {
    return run_event_cycle(store, PluginSet::of(plugins), session_id, agent_id, hook_name, event, env);
}

CycleResult run_event_cycle(SessionStore& store, const PluginSet& plugins, const std::string& session_id,
                            const std::string& agent_id, std::string_view hook_name,
                            const std::optional<AgentEvent>& event, const Env& env) {
    if (!event) return CycleResult{{}, {}, Json(nullptr)};
    return run_cycle(store, plugins, session_id, agent_id, std::string(hook_name), *event,
                     Variant{false, kMaxObservations}, env, [](SessionState&) {});
}

Json run_pipeline_cycle(SessionStore& store, const std::string& session_id, const std::string& agent_id,
                        const std::string& hook_name, const PluginRegistry& plugins, const AgentEvent& event,
                        const EnvelopeFlags& flags, const Json& payload, const Env& env) {
    return run_pipeline_cycle(store, session_id, agent_id, hook_name, PluginSet::of(plugins), event, flags, payload, env);
}

Json run_pipeline_cycle(SessionStore& store, const std::string& session_id, const std::string& agent_id,
                        const std::string& hook_name, const PluginSet& plugins, const AgentEvent& event,
                        const EnvelopeFlags& flags, const Json& payload, const Env& env) {
    return run_cycle(store, plugins, session_id, agent_id, hook_name, event, Variant{true, kMaxBatchObservations}, env,
                     [&](SessionState& s) { apply_batch_rules(s, flags, hook_name, payload, env); })
        .to_json();
}

}  // namespace tavri::server::ingest
