/*
 * Serves the ingest endpoints. Each handler that changes sessions follows the same steps. It takes
 * the session id or ids from the body, answers 400 for a missing or refused id before touching
 * anything, and opens a Journaled bracket over those ids. It then applies the change through the
 * ingest layer and commits the raw request body to the journal before answering. apply_batch and
 * apply_transcript hold the change itself, apart from the journal, because the journal replay
 * shares them. batch_session_ids lets a batch be checked and journaled in full before any event is
 * applied. The two status handlers only read: each walks every session summary once and folds it
 * into counts.
 */
#include "tavri/server/routes/ingest.h"

#include <unordered_map>

#include <fmt/format.h>

#include "tavri/core/json_writer.h"
#include "tavri/core/log.h"
#include "tavri/core/presets.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/ingest/session_rules.h"
#include "tavri/server/routes/name_check.h"
#include "tavri/server/routes/journaled.h"

namespace tavri::server::routes {

namespace {

const Json& body_of(const Request& req) {
    // The static null lives for the whole program, so the returned reference stays valid, and
    // callers read members without checking whether a JSON body came at all.
    static const Json kNull;
    return req.json ? *req.json : kNull;
}

}  // namespace

Response no_session() {
    return Response::error(400, "the input names no session: send sessionId (session_id in a Claude Code hook input)");
}

namespace {

// 400 for a session id no session may carry (see session_id_fault).
std::optional<Response> refused_session_id(std::string_view id) {
    // session_id_fault yields the reason text when an id is unacceptable, and that text becomes
    // the 400 message.
    if (auto fault = session_id_fault(id)) return Response::error(400, *fault);
    return std::nullopt;
}

}  // namespace

Response ingest_event(const AppState& app, const Request& req) {
    const ingest::HookEnvelope env = ingest::read_hook_envelope(body_of(req), "unknown");
    // An empty id is checked before the content check, so it gets the no-session message. Only
    // accepted ids ever reach the journal.
    if (env.session_id.empty()) return no_session();
    if (auto refused = refused_session_id(env.session_id)) return *refused;
    // The bracket opens before the store changes and is committed only after ingest returns. If
    // ingest throws, nothing is committed.
    Journaled journal(app, {env.session_id});
    ingest::IngestResult r = ingest::ingest_hook_envelope(app, env);
    journal.commit(JournalKind::Event, req.body);
    app.hook_activity->record(r.hook_name, HookActivity::Via::Command, app.env->now());
    // The pre-written text is sent as application/json, so no answer object is built.
    return Response::text(200, "application/json", event_answer_text(r));
}

std::string event_answer_text(const ingest::IngestResult& r) {
    // The object {"hookName", "ingested", "pipeline", "sessionId", "status"}
    // written member by member: the cycle's lists are written where they
    // are, never copied into an answer object first.
    std::string out = "{\"hookName\":";
    append_json(out, Json(r.hook_name));
    out += ",\"ingested\":true,\"pipeline\":";
    r.cycle.write_json(out);
    out += ",\"sessionId\":";
    append_json(out, Json(r.session_id));
    out += ",\"status\":\"ok\"}";
    return out;
}

std::vector<std::string> batch_session_ids(const Json& body) {
    std::vector<std::string> ids;
    if (const Json* events = json_member(body, "events"); events != nullptr && events->is_array())
        for (const Json& item : *events) ids.push_back(ingest::read_hook_envelope(item, "root").session_id);
    return ids;
}

Json apply_batch(const AppState& app, const Json& body, const std::set<std::string>* skip) {
    // A missing or non-string agentClass becomes "default"; it is echoed in the answer and passed
    // to each envelope's ingest.
    const std::string agent_class = json_str(body, "agentClass").value_or("default");
    const Json* events = json_member(body, "events");
    Json pipeline = Json::array();
    std::size_t received = 0, ingested = 0;
    if (events != nullptr && events->is_array()) {
        // received counts every element, including those skipped below. Example: three events, one
        // without a session id, give eventsReceived 3 and eventsIngested at most 2.
        received = events->size();
        // Strictly one after the other, in input order.
        for (const Json& item : *events) {
            const ingest::HookEnvelope env = ingest::read_hook_envelope(item, "root");
            if (env.session_id.empty()) continue;  // belongs to no session
            if (skip != nullptr && skip->count(env.session_id) != 0) continue;
            // ingest_batch_envelope may yield nothing for an event. That event is then neither
            // added to pipeline nor counted.
            if (auto result = ingest::ingest_batch_envelope(app, env, agent_class)) {
                pipeline.push_back(std::move(*result));
                ++ingested;
            }
        }
    }
    return Json{{"agentClass", agent_class},
                {"eventsIngested", ingested},
                {"eventsReceived", received},
                {"pipeline", std::move(pipeline)},
                {"status", "ok"}};
}

Response ingest_batch(const AppState& app, const Request& req) {
    const Json& body = body_of(req);
    // One refused id refuses the whole batch, before any of it is applied.
    std::vector<std::string> ids = batch_session_ids(body);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (auto fault = session_id_fault(ids[i]))
            return Response::error(400, fmt::format("events[{}]: {}", i, *fault));
    // Every id goes to the journal, duplicates and empty ones included, and only after all of them
    // passed the check.
    Journaled journal(app, std::move(ids));
    // With no skip set, the live request applies every envelope that names a session.
    Json answer = apply_batch(app, body, nullptr);
    journal.commit(JournalKind::Batch, req.body);
    return Response::json(answer);
}

void apply_transcript(const AppState& app, const Json& body) {
    const std::string session_id = json_str(body, "sessionId").value_or("");
    // Returns without an error: ingest_transcript has already answered 400 for this case before
    // calling.
    if (session_id.empty()) return;  // belongs to no session
    ingest::TranscriptTotals totals;
    // A missing or wrong-typed total becomes 0. Entries of models that are not strings are
    // dropped.
    totals.input = json_u64(body, "totalInputTokens").value_or(0);
    totals.output = json_u64(body, "totalOutputTokens").value_or(0);
    totals.cache_read = json_u64(body, "totalCacheRead").value_or(0);
    totals.cache_write = json_u64(body, "totalCacheWrite").value_or(0);
    if (const Json* models = json_member(body, "models"); models != nullptr && models->is_array())
        for (const Json& m : *models)
            if (m.is_string()) totals.models.push_back(m.get<std::string>());
    log::info(fmt::format("Received transcript data session_id={}", log::value(session_id)));

    std::optional<AgentEvent> stored;
    std::shared_ptr<LiveChannel> live;
    // transcript_rule runs under the store's write for this one session and may store no event.
    // The live channel pointer is copied out so that sending can wait until the lock is released.
    app.sessions->write(session_id, [&](SessionState& s) {
        stored = ingest::transcript_rule(s, totals, app.env->now());
        if (stored) live = s.live.channel();
    });
    // Listeners are woken after the store lock is released.
    if (stored && live) live->send(*stored);
}

Response ingest_transcript(const AppState& app, const Request& req) {
    const Json& body = body_of(req);
    const std::string session_id = json_str(body, "sessionId").value_or("");
    if (session_id.empty()) return no_session();
    if (auto refused = refused_session_id(session_id)) return *refused;
    Journaled journal(app, {session_id});
    apply_transcript(app, body);
    journal.commit(JournalKind::Transcript, req.body);
    // The answer is the same whether or not transcript_rule stored an event.
    return Response::json(Json{{"sessionId", session_id}, {"status", "ok"}, {"synced", true}});
}

Response ingest_status(const AppState& app, const Request&) {
    std::uint64_t active = 0, auto_created = 0, sessions = 0, events = 0, observations = 0, detections = 0,
                  interventions = 0;
    // All counters are filled in one for_each pass, so they describe the same set of sessions.
    app.sessions->for_each([&](const SessionSummary& s) {
        ++sessions;
        if (s.status == SessionStatus::Running) ++active;
        // A session counts as auto-created when its task equals the live-task placeholder.
        if (s.task == ingest::kLiveTaskPlaceholder) ++auto_created;
        events += s.stored.events;
        observations += s.stored.observations;
        detections += s.stored.detections;
        interventions += s.stored.interventions;
    });
    // The hooks and since members are moved out of the activity summary into the answer under new
    // names.
    Json activity = app.hook_activity->to_json(app.env->now());
    return Response::json(Json{
        {"activeSessions", active},
        {"autoCreatedSessions", auto_created},
        {"hooks", std::move(activity["hooks"])},
        {"hooksSince", std::move(activity["since"])},
        {"message", active > 0 ? fmt::format("{} agent(s) being monitored", active) : "Waiting for agent activity..."},
        {"status", "ok"},
        {"totalDetections", detections},
        {"totalEventsInRing", events},
        {"totalInterventions", interventions},
        {"totalObservations", observations},
        {"totalSessions", sessions},
    });
}

Response agent_status(const AppState& app, const Request&) {
    struct Entry {
        std::uint64_t active = 0, sessions = 0;
        std::string last_seen;
    };
    std::unordered_map<std::string, Entry> types;
    app.sessions->for_each([&](const SessionSummary& s) {
        // operator[] creates a zeroed Entry the first time an agent type is seen.
        Entry& e = types[s.agent_type];
        ++e.sessions;
        if (s.status == SessionStatus::Running) ++e.active;
        // Each session of a type overwrites the value: the last one visited wins.
        e.last_seen = format_rfc3339(s.completed_at.value_or(s.created_at), UtcSuffix::PlusZero);
    });
    Json agents = Json::array();
    // The map is unordered, so the detected rows come in no fixed order. The not_detected rows
    // always follow them.
    for (const auto& [type, e] : types)
        agents.push_back(Json{{"active_sessions", e.active},
                              {"agent_type", type},
                              {"last_seen", e.last_seen},
                              {"session_count", e.sessions},
                              {"status", "connected"}});
    // Counted before the listed types are appended, so not_detected rows are not included.
    // Example: sessions of two types plus three listed types, one of them already seen, give four
    // rows and a total of 2.
    const std::size_t detected = types.size();
    for (const std::string& known : listed_agent_types()) {
        if (types.count(known) != 0) continue;
        agents.push_back(Json{{"active_sessions", 0},
                              {"agent_type", known},
                              {"last_seen", nullptr},
                              {"session_count", 0},
                              {"status", "not_detected"}});
    }
    return Response::json(Json{{"agents", std::move(agents)}, {"total_agent_types_detected", detected}});
}

std::vector<Route> ingest_routes() {
    return {
        {"POST", "/api/v1/ingest/event", ingest_event, true},
        {"POST", "/api/v1/ingest/transcript", ingest_transcript, true},
        {"GET", "/api/v1/agents/status", agent_status},
        {"POST", "/api/v1/ingest/batch", ingest_batch, true},
        {"GET", "/api/v1/ingest/status", ingest_status},
    };
}

}  // namespace tavri::server::routes
