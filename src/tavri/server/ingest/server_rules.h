// The server's own findings and the observations it synthesises.
//
// Besides the plug-ins, every detection run of the server pipeline applies
// rules of its own to the session. They judge tool calls, not hook events
// (judgement.h numbers the calls):
//   - a loop: at least four consecutive calls of one agent with the same
//     tool and normalised input, or four consecutive failures of one tool
//     with the same error, or four edits of one file that undo each other
//     (A->B, B->A, A->B, B->A); reported once per run;
//   - a file read three times without an edit in between (stale context);
//   - context pressure above 0.85 (once per session);
//   - a tool error rate above 20% over at least five finished calls (once);
//   - heavy token use (once);
//   - the credentials and prompt injections screening saw in the hook
//     inputs (screening.h), one finding each, naming the kind and where
//     (prompt #n, the input or the output of call #n), never the value.
// The batch endpoint also turns each event into an observation carrying
// the keys the detectors read.
//
// note_hook_input runs under the store's write lock at ingestion;
// detect_from_events only reads the session (the caller holds the lock) and
// returns the keys the session must remember once the findings are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavri/core/events.h"
#include "tavri/core/intervention.h"
#include "tavri/core/json.h"
#include "tavri/server/ingest/screening.h"

namespace tavri::server {
struct SessionState;
struct SessionRecord;
struct SessionSummary;
struct SessionRecord;
}

namespace tavri::server::ingest {

// An intervention a detection run chose, as a value rather than its
// recorded text, so the hook answer can tell the agent about it.
struct ChosenIntervention {
    std::string strategy;  // the strategy's name ("nudge")
    std::string category;  // the finding's category name ("loop")
    Intervention intervention;
    // A blocking intervention raised with this denies, in enforce mode,
    // only the calls that can send data out of the machine.
    bool outbound_only = false;
};

// Entries of a detection run, in the shapes kept in the session:
// detections {category, confidence, description, severity}, strategies
// {detection, intervention, strategy[, priority, reasoning]}, interventions
// {action, strategy}. `chosen` holds the same choices as values (plus the
// circuit break a secret calls for and the quarantine an injection calls
// for); it is never stored. `remember` are the keys of the findings raised
// once (judgement.h), for the session to remember when they are stored.
// `loop_tools` names the tool of each loop finding, as the call ledger
// holds it.
struct Findings {
    std::vector<Json> detections, strategies, interventions;
    std::vector<ChosenIntervention> chosen;
    std::vector<std::uint64_t> remember;
    std::vector<std::string> loop_tools;

    void append(Findings&& other);
};

inline constexpr std::size_t kLoopMinRun = 4;
inline constexpr std::uint32_t kStaleReads = 3;
inline constexpr double kStalePressure = 0.85;
inline constexpr double kCriticalPressure = 0.95;
inline constexpr double kToolErrorRate = 0.2;
inline constexpr std::uint64_t kToolErrorMinCalls = 5;
inline constexpr std::uint64_t kTokenRuleMinEvents = 5;
inline constexpr double kTokensPerEventLimit = 5000.0;

// A detection entry.
Json detection_json(std::string_view category, std::string_view severity, double confidence,
                    std::string_view description);

// Ingestion's part, under the write lock, before the cycle: notes the hook
// input in the session's call ledger and queues a finding for each new
// credential and injection `screened` saw. Returns the call's number.
std::uint64_t note_hook_input(SessionState& session, std::string_view hook_name, const std::string& agent,
                              const std::string& tool, const Screened& screened, const Json& payload);

// The server's rules over one session, in order: loops, files re-read,
// context pressure, tool error rate, token use, one intervention per
// finding of those rules, then the queued credentials and injections.
// `chosen` gets a Nudge for each loop, re-read, tool-error and token
// finding (its description as the message), a Compact for context
// pressure, a CircuitBreak for each credential and a Quarantine that
// blocks only outbound calls for each injection (these two record no
// intervention entry).
Findings detect_from_events(const SessionRecord& session);

// A loop finding with the key it is raised once by and the looping tool.
struct LoopFinding {
    Json detection;
    std::uint64_t key = 0;
    std::string tool;
};

// The loop rule alone.
std::vector<LoopFinding> loop_findings(const SessionRecord& session);

// The observation the batch endpoint stores beside the observers' own, so
// the detectors find the keys they read; nothing for events they ignore.
std::optional<Json> event_to_observation(const AgentEvent& event);

}  // namespace tavri::server::ingest
