/*
 * Carries a hook envelope into the session store: the JSON body is read into a HookEnvelope, the
 * tool name is bounded, the payload is screened for credentials and its texts bounded, then the
 * session is found or created, its project, transcript usage and call ledger noted, and the hook
 * mapped to an event for the cycle. The event path then applies the state rules, telemetry notes
 * and a dashboard sample in one write and queues an export note; the batch path runs the pipeline
 * cycle, records a sample and exports lists read back from its result. Screening always comes
 * before any write, so only the screened, bounded payload is stored; the raw one serves screening
 * and the transcript sync.
 */
#include "tavri/server/ingest/envelope.h"

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/core/presets.h"
#include "tavri/engine/registry.h"
#include "tavri/server/export/exporter.h"
#include "tavri/server/ingest/cycle.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/ingest/screening.h"
#include "tavri/server/ingest/transcript_reader.h"
#include "tavri/server/ingest/projects.h"
#include "tavri/server/views/session_series.h"
#include "tavri/server/telemetry/join.h"

namespace tavri::server::ingest {

namespace {
// One shared empty object that outlives every body, so an envelope without a payload still has
// something valid to point at.
const Json& empty_object() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}
// The call ledger and the findings screening saw, before the cycle runs.
void note_input(SessionStore& store, const HookEnvelope& env, const Screened& screened, const Json& payload) {
    // Hooks whose name contains "ToolUse" record the tool as counted_tool derives it from the name
    // and payload; every other hook keeps the name as sent.
    const std::string tool = env.hook_name.find("ToolUse") != std::string::npos ? counted_tool(env.tool_name, payload)
                                                                                   : env.tool_name;
    store.write(env.session_id,
                [&](SessionState& s) { note_hook_input(s, env.hook_name, env.agent_id, tool, screened, payload); });
}

// The input as it is kept: its credentials taken out of the whole text
// first, then every text bounded; `bounded` holds the copy when one was cut.
const Json& kept_payload(const Json& raw, const Screened& screened, std::optional<Json>& bounded) {
    // A payload returned by screening is the base, else the raw input. The result may point into
    // `bounded`, into `screened` or into `raw`, so the caller owns `bounded` and must keep all
    // three alive while it uses the result.
    const Json& clean = screened.payload ? *screened.payload : raw;
    bounded = bounded_payload(clean);
    return bounded ? *bounded : clean;
}

// `given` with its tool name bounded.
HookEnvelope bounded_envelope(const HookEnvelope& given) {
    HookEnvelope env = given;
    // Only a name longer than kMaxToolNameBytes is cut; the copy still shares the payload pointer
    // with `given`.
    if (env.tool_name.size() > kMaxToolNameBytes) env.tool_name = cut_text(env.tool_name, kMaxToolNameBytes);
    return env;
}

}  // namespace

// Members that are missing or not strings keep the HookEnvelope defaults, except agent_id, which
// starts from `default_agent_id`; a missing timestamp becomes 0.
HookEnvelope read_hook_envelope(const Json& body, std::string_view default_agent_id) {
    HookEnvelope e;
    e.agent_id = std::string(default_agent_id);
    if (auto v = json_str(body, "hookName")) e.hook_name = std::move(*v);
    if (auto v = json_str(body, "sessionId")) e.session_id = std::move(*v);
    if (auto v = json_str(body, "agentId")) e.agent_id = std::move(*v);
    if (auto v = json_str(body, "agentClass")) e.agent_class = std::move(*v);
    if (auto v = json_str(body, "toolName")) e.tool_name = std::move(*v);
    e.timestamp_ms = json_u64(body, "timestamp").value_or(0);
    const Json* payload = json_member(body, "payload");
    e.payload = payload != nullptr ? payload : &empty_object();
    // Flags are read only from an object; otherwise they keep their defaults.
    if (const Json* flags = json_member(body, "flags"); flags != nullptr && flags->is_object()) {
        e.flags.starts_session = json_bool(*flags, "startsSession").value_or(false);
        e.flags.stops_session = json_bool(*flags, "stopsSession").value_or(false);
    }
    return e;
}

bool ensure_session(SessionStore& store, const std::string& id, const Json& payload, const std::string& agent_class,
                    const char* placeholder_task, const char* log_message, const Env& env) {
    // Two first envelopes may both pass this check; the upsert below decides which of them creates
    // the session.
    if (store.contains(id)) return false;  // the common case, under the read lock only
    const std::string preset = agent_type_for_class(agent_class);
    // The second callback just hands back the flag upsert gives it, which becomes this function's
    // answer and gates the log line.
    const bool created = store.upsert(
        id,
        [&] {
            // The prompt becomes the task, else the placeholder; the preset name from the agent
            // class fills both preset arguments.
            return SessionState::create(id, json_str(payload, "prompt").value_or(placeholder_task), preset, preset,
                                        env.now());
        },
        [](SessionState&, bool created) { return created; });
    if (created) log::info(fmt::format("{} session_id={} agent_class={}", log_message, log::value(id),
                                        log::value(agent_class)));
    return created;
}

IngestResult ingest_hook_envelope(const AppState& app, const HookEnvelope& given) {
    const HookEnvelope env = bounded_envelope(given);
    // An envelope built by hand rather than read may have a null payload.
    const Json& raw = env.payload != nullptr ? *env.payload : empty_object();
    // Nothing of the input is kept before its credentials are taken out.
    const Screened screened = screen_payload(env.hook_name, env.tool_name, raw);
    std::optional<Json> bounded;
    const Json& payload = kept_payload(raw, screened, bounded);
    SessionStore& store = *app.sessions;
    // Whether this call created the session does not change what follows.
    ensure_session(store, env.session_id, payload, env.agent_class, kLiveTaskPlaceholder,
                   "Auto-created session from ingest event", *app.env);
    note_session_project(store, env.session_id, payload);
    // Exact usage first, so the completion rules below never estimate a
    // session whose transcript is readable. The transcript's path is read
    // as the agent sent it; nothing of it is kept but the file's own path.
    if (hook_reads_transcript(env.hook_name))  // the folder is looked up only then
        sync_transcript_for_hook(app.sessions, env.session_id, env.hook_name, raw, transcript_root(*app.env),
                                 app.env->clock);
    note_input(store, env, screened, payload);

    const auto event =
        hook_to_agent_event(env.hook_name, env.agent_id, env.tool_name, payload, env.timestamp_ms, *app.env);
    // The default answers for a hook that maps to no event: empty lists and a null health.
    CycleResult cycle{{}, {}, Json(nullptr)};
    if (event) {
        const PluginSet plugins = plugin_set_for(store, *app.harness_config, env.session_id);
        cycle = run_event_cycle(store, plugins, env.session_id, env.agent_id, env.hook_name, event, *app.env);
    }

    // Taken before the write so the event's time is derived only when there is one.
    const std::optional<Timestamp> event_at = event ? std::optional(event_timestamp(*event)) : std::nullopt;
    // Runs for every envelope, event or not, so flags and hook rules apply even when the cycle did
    // not run.
    store.write(env.session_id, [&](SessionState& s) {
        apply_event_rules(s, env.flags, env.hook_name, env.tool_name, payload, *app.env);
        const Timestamp now = app.env->now();
        telemetry::note_hook(s, env.hook_name, payload, event_at, now);  // tool_use_ids and subagents
        record_sample(s, now);  // the dashboard's history of the session
    });
    // OpenTelemetry export: a small note, queued without waiting.
    if (app.exporter && app.exporter->enabled())
        app.exporter->note(exporting::make_hook_note(env.session_id, env.hook_name, payload, event,
                                                     cycle.findings.detections, cycle.findings.strategies,
                                                     app.env->now()));

    // The chosen interventions are taken out of the cycle before it is moved into the result,
    // where they sit in their own member.
    std::vector<ChosenIntervention> chosen = std::move(cycle.findings.chosen);
    return IngestResult{env.session_id, env.hook_name, event.has_value(), std::move(cycle), std::move(chosen)};
}

IngestResult ingest_hook_envelope(const AppState& app, const Json& envelope) {
    return ingest_hook_envelope(app, read_hook_envelope(envelope, "unknown"));
}

std::optional<Json> ingest_batch_envelope(const AppState& app, const HookEnvelope& given,
                                          const std::string& agent_class) {
    const HookEnvelope env = bounded_envelope(given);
    const Json& raw = env.payload != nullptr ? *env.payload : empty_object();
    // Unlike the event path, screening here gets the counted tool name.
    const Screened screened = screen_payload(env.hook_name, counted_tool(env.tool_name, raw), raw);
    std::optional<Json> bounded;
    const Json& payload = kept_payload(raw, screened, bounded);
    SessionStore& store = *app.sessions;
    ensure_session(store, env.session_id, payload, agent_class, kBatchTaskPlaceholder, "Batch-created session",
                   *app.env);
    note_session_project(store, env.session_id, payload);
    if (hook_reads_transcript(env.hook_name))
        sync_transcript_for_hook(app.sessions, env.session_id, env.hook_name, raw, transcript_root(*app.env),
                                 app.env->clock);
    note_input(store, env, screened, payload);

    // Timestamp 0 makes the event's time now.
    const auto event = hook_to_agent_event(env.hook_name, env.agent_id, env.tool_name, payload, 0, *app.env);
    // Without an event the batch entry stops here: no plug-in set, no state rules and no sample.
    if (!event) return std::nullopt;
    const PluginSet plugins = plugin_set_for(store, *app.harness_config, env.session_id);
    Json result = run_pipeline_cycle(store, env.session_id, env.agent_id, env.hook_name, plugins, *event, env.flags,
                                     payload, *app.env);
    // A separate write after the cycle, so other envelopes of the session may write in between.
    store.write(env.session_id, [&](SessionState& s) { record_sample(s, app.env->now()); });
    if (app.exporter && app.exporter->enabled()) {
        // The export reads the lists back from the result object; a missing or non-array member
        // gives an empty list.
        auto list = [&result](const char* key) {
            const Json* v = json_member(result, key);
            return v != nullptr && v->is_array() ? v->get<std::vector<Json>>() : std::vector<Json>{};
        };
        app.exporter->note(exporting::make_hook_note(env.session_id, env.hook_name, payload, event,
                                                     list("detections"), list("strategies"), app.env->now()));
    }
    return result;
}

}  // namespace tavri::server::ingest
