// The server's own findings and the observations it synthesises.
//
// Besides the plug-ins, every detection run of the server pipeline applies a
// few rules of its own to the session's counters and stored events: long
// runs of one tool, high context pressure, a high tool error rate, heavy
// token use and secrets in tool output. The batch endpoint also turns each
// event into an observation carrying the keys the detectors read.
//
// Pure functions; detect_from_events only reads the session, the caller
// holds the store lock around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/events.h"
#include "tavri/core/intervention.h"
#include "tavri/core/json.h"

namespace tavri::server {
struct SessionState;
struct SessionRecord;
}

namespace tavri::server::ingest {

// An intervention a detection run chose, as a value rather than its
// recorded text, so the hook answer can tell the agent about it.
struct ChosenIntervention {
    std::string strategy;  // the strategy's name ("nudge")
    std::string category;  // the finding's category name ("loop")
    Intervention intervention;
};

// Entries of a detection run, in the shapes kept in the session:
// detections {category, confidence, description, severity}, strategies
// {detection, intervention, strategy[, priority, reasoning]}, interventions
// {action, strategy}. `chosen` holds the same choices as values (plus the
// circuit break a secret in tool output calls for); it is never stored.
struct Findings {
    std::vector<Json> detections, strategies, interventions;
    std::vector<ChosenIntervention> chosen;

    void append(Findings&& other);
};

inline constexpr std::size_t kLoopMinRun = 4;
inline constexpr double kStalePressure = 0.85;
inline constexpr double kCriticalPressure = 0.95;
inline constexpr double kToolErrorRate = 0.2;
inline constexpr std::uint64_t kTokenRuleMinEvents = 5;
inline constexpr double kTokensPerEventLimit = 5000.0;
inline constexpr std::size_t kSecretScanEvents = 20;

// A detection entry.
Json detection_json(std::string_view category, std::string_view severity, double confidence,
                    std::string_view description);

// The server's rules over one session, in order: tool loops, stale
// context, tool error rate, token use (each of the last three once per
// session, gated by its detected categories), one intervention per finding
// of those rules, then the secret scan of the newest tool outputs.
// `chosen` gets a Nudge for each loop, tool-error and token finding (its
// description as the message), a Compact for a stale-context finding and
// a CircuitBreak for each secret finding (which records no intervention).
Findings detect_from_events(const SessionRecord& session);

// The loop rule alone: one finding per run of at least four consecutive
// tool events naming the same tool not yet reported for the session.
std::vector<Json> loop_findings(const SessionRecord& session);

// The secret scan alone: one finding per tool output among the newest 20
// events that contains a known credential pattern (the first pattern that
// matches, ignoring case, names it). Returns the label or nothing for one
// text.
std::optional<std::string> secret_label(std::string_view content);

// The observation the batch endpoint stores beside the observers' own, so
// the detectors find the keys they read; nothing for events they ignore.
std::optional<Json> event_to_observation(const AgentEvent& event);

}  // namespace tavri::server::ingest
