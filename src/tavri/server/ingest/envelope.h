// The one road from a hook envelope into the session store.
//
// A hook envelope is the JSON object the hook scripts post for every hook
// call of an agent (agentClass, sessionId, agentId, hookName, toolName,
// payload, timestamp, flags). Every entry point that receives envelopes (the
// event endpoint today; a native hook route or a transcript import later)
// calls ingest_hook_envelope and answers with its result, so they all find
// or create the session, map the hook to an event, run the pipeline cycle
// and apply the state rules the same way.
//
// Thread safety: callable from any number of threads at once. The store and
// configuration locks are taken briefly inside, never across a plug-in call;
// the first envelopes of a new session arriving together create it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/server/app/app.h"
#include "tavri/server/ingest/cycle.h"
#include "tavri/server/ingest/server_rules.h"
#include "tavri/server/ingest/session_rules.h"

namespace tavri::server::ingest {

// An envelope as the server reads it: any member missing or of the wrong
// JSON type takes its default. `payload` points into the body the envelope
// was read from (or to an empty object) and lives as long as that body.
struct HookEnvelope {
    std::string hook_name = "unknown";
    std::string session_id;  // empty: the input names no session and is refused
    std::string agent_id = "unknown";
    std::string agent_class = "default";
    std::string tool_name;
    std::uint64_t timestamp_ms = 0;  // 0: now
    const Json* payload = nullptr;   // never null after reading
    EnvelopeFlags flags;
};

// Reads an envelope from any JSON value; `default_agent_id` is "unknown" for
// single events and "root" inside a batch.
// The envelope's `payload` points into `body`, so `body` must outlive it;
// reading from a temporary would leave it dangling and does not compile.
HookEnvelope read_hook_envelope(const Json& body, std::string_view default_agent_id = "unknown");
HookEnvelope read_hook_envelope(Json&& body, std::string_view default_agent_id = "unknown") = delete;

// What an envelope did: the ids as read and what the cycle produced (empty
// lists and a null health when the hook produced no event).
struct IngestResult {
    std::string session_id;
    std::string hook_name;
    bool produced_event = false;
    CycleResult cycle;
    // The interventions this envelope's detection run chose, as values
    // (empty when no detection ran); the hook route answers from them.
    std::vector<ChosenIntervention> chosen;
};

// The event endpoint's processing of one envelope: find or create the
// session (task from the payload prompt, else "(live agent session)"; preset
// from the agent class), add the usage of the transcript the payload names
// (transcript_reader.h; Stop, SubagentStop, PreCompact and SessionEnd only),
// map the hook to an event, run the pipeline cycle, then apply the event
// endpoint's state rules. A session removed meanwhile
// makes the remaining steps skip their writes; nothing here fails.
IngestResult ingest_hook_envelope(const AppState& app, const HookEnvelope& envelope);
IngestResult ingest_hook_envelope(const AppState& app, const Json& envelope);

// One entry of a batch: the session is created with the batch's agent class
// (task "(batch)" without a prompt), its transcript is read as above, the
// event time is now, and the batch
// cycle applies the batch state rules. Nothing when the hook produced no
// event (the envelope then only counts as received).
std::optional<Json> ingest_batch_envelope(const AppState& app, const HookEnvelope& envelope,
                                          const std::string& agent_class);

// Creates the session under the write lock only when it is still absent, so
// concurrent first envelopes never replace each other's session. Returns
// true when this call created it (and then logs `log_message` with the
// session id and agent class); it is created at env.now().
bool ensure_session(SessionStore& store, const std::string& id, const Json& payload, const std::string& agent_class,
                    const char* placeholder_task, const char* log_message, const Env& env);

}  // namespace tavri::server::ingest
