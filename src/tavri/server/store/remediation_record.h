// What remediation keeps in a session: the interventions delivered to the
// agent, the block that denies its tool calls, the anti-nagging marks and
// the advice still waiting for a hook that can carry it.
//
// Plain values, kept inside SessionState and guarded by the store's lock
// like the rest of the record. Persisted with the session as its
// "remediation" member; a file without it (written before remediation
// existed) loads as an empty record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "tavri/core/json.h"
#include "tavri/core/time.h"

namespace tavri::server {

// Delivered entries kept per session (oldest dropped first).
inline constexpr std::size_t kMaxDeliveredInterventions = 100;
// Advice waiting for a hook that can carry it (oldest dropped first).
inline constexpr std::size_t kMaxPendingAdvice = 8;

// One answer element that reached the agent.
struct DeliveredIntervention {
    Timestamp at{};
    std::string hook;          // the hook event whose answer carried it ("PostToolUse")
    std::string tool;          // that hook's tool, empty when it has none
    std::string strategy;      // "nudge", "circuit_break", ...
    std::string category;      // the finding's category ("loop")
    std::string intervention;  // the variant name ("Nudge")
    std::string kind;          // "context" (additional context) or "deny" (a denied tool call)
    std::string text;          // exactly what the agent received
};

// An active enforce block: tool calls of the session are denied (only
// those of `tool` when it is set, only those that can send data out when
// `outbound` is) until a resume or the cool-down.
struct RemediationBlock {
    Timestamp since{};
    std::string strategy, category, intervention;
    std::string reason;               // agent-facing words, already free of secrets
    std::optional<std::string> tool;  // set: only this tool is denied
    bool outbound = false;            // only calls that can send data out are denied
    // Where the cool-down started on the monotonic clock (in this process;
    // not stored: a block read back from a file starts unset).
    std::chrono::steady_clock::time_point raised_mono{};
};

// Advice chosen on a hook whose answer cannot carry context.
struct PendingAdvice {
    std::string strategy, category, intervention, text;
};

struct SessionRemediation {
    std::deque<DeliveredIntervention> delivered;  // oldest first
    std::optional<RemediationBlock> block;
    // "strategy/category" -> the session's event count when that advice was
    // last given, for the anti-nagging rule.
    std::map<std::string, std::uint64_t> last_given;
    std::deque<PendingAdvice> pending;

    bool empty() const { return delivered.empty() && !block && last_given.empty() && pending.empty(); }
};

Json delivered_json(const DeliveredIntervention& d);
Json block_json(const std::optional<RemediationBlock>& b);  // null without a block
// The persisted form (sorted keys): {"block", "delivered", "last_given", "pending"}.
Json remediation_to_json(const SessionRemediation& r);
// Reads the persisted form; anything missing or mistyped takes its default,
// so an absent member gives an empty record.
SessionRemediation remediation_from_json(const Json* v);

}  // namespace tavri::server
