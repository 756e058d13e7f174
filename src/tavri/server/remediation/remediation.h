// Live remediation: turning what the pipeline chose for one hook call into
// the answer Claude Code acts on.
//
// Only the native HTTP hook route answers with remediation; the command
// hook script, the event, batch and transcript routes stay silent. In
// observe mode (the default, and always under dry_run) the answer is the
// empty object and the session is not touched. Otherwise, for the hook
// call being answered:
//   - every intervention the call's detection run chose (by a strategy the
//     configuration enables) becomes a message (texts.h); the same
//     (strategy, category) is given at most once per kAdviceRepeatEvents
//     events of the session;
//   - advice is answered as additional context on PostToolUse,
//     PostToolUseFailure and UserPromptSubmit; chosen on any other hook it
//     waits for the session's next call of those three;
//   - in enforce, a blocking intervention raises a block: every later
//     PreToolUse call of the session (only those of the named tool for a
//     tool restriction, only those that can send data out for the
//     quarantine of a prompt injection) is denied with the block's reason,
//     until a resume (lift_block) or kBlockCoolDown after it was raised
//     (monotonic time; for a block read back from a file, the wall-clock
//     time since it was raised, none when the clock now reads earlier,
//     counts once);
//   - every delivered element is recorded in the session.
// Any failure answers the empty object: an error never blocks the agent.
//
// Thread safety: hook_answer and lift_block take the store's write lock for
// one short step (no I/O, no plug-in call) and the configuration's read
// lock before it, never both at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/app/app.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/ingest/server_rules.h"
#include "tavri/server/remediation/record.h"
#include "tavri/server/app/remediation_mode.h"

namespace tavri::server::remediation {

// The same (strategy, category) advice reaches a session at most once per
// this many of its events.
inline constexpr std::uint64_t kAdviceRepeatEvents = 20;
// A block lifts by itself this long after it was raised.
inline constexpr std::chrono::minutes kBlockCoolDown{10};

// Whether a hook's answer can carry additional context.
bool carries_context(std::string_view hook_name);

// One hook call as remediation sees it.
struct HookCall {
    std::string hook;  // "PreToolUse", ...
    std::string tool;  // empty when the hook names none
    std::uint64_t event_count = 0;  // the session's counted events after this call
    Timestamp now{};
    // The monotonic clock at the call, for the block's cool-down (a wall
    // clock set back or forward neither stretches nor cuts it); unset: the
    // wall clock alone, never counting a time before the block was raised.
    std::chrono::steady_clock::time_point mono{};
    bool sends_out = false;  // a PreToolUse whose call can send data out (texts.h, sends_data_out)
};

// The decision for one call over a session's remediation record, which it
// updates (marks, pending advice, block, delivered list). `enabled` are the
// strategy names the configuration enables. Returns the hook answer: {}
// or {"hookSpecificOutput": {...}}. Pure apart from the record.
Json decide(SessionRemediation& record, RemediationMode mode, const HookCall& call,
            const std::vector<ingest::ChosenIntervention>& chosen, const std::set<std::string>& enabled);

// The native hook route's answer for an envelope just ingested; never
// throws (a failure gives {}).
Json hook_answer(const AppState& app, const ingest::HookEnvelope& envelope,
                 const std::vector<ingest::ChosenIntervention>& chosen) noexcept;

// Lifts the session's block; true when there was one. Nothing for an
// unknown session.
bool lift_block(SessionStore& store, const std::string& session_id);

}  // namespace tavri::server::remediation
