/*
 * Turns the interventions a detection run chose into a hook answer and keeps the session's
 * remediation record in step. hook_answer reads the mode and the enabled strategies under the
 * configuration's lock, then runs decide under the session store's write lock. decide limits how
 * often each (strategy, category) repeats and raises at most one block at a time. It queues advice
 * chosen on hooks that cannot carry context and flushes that queue on the next hook that can,
 * recording every delivered text. On each PreToolUse a raised block can deny the call until it
 * cools down or lift_block clears it.
 */
#include "tavri/server/remediation/remediation.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/log.h"
#include "tavri/server/remediation/texts.h"

namespace tavri::server::remediation {

// Looks the hook name up in the shared hook-event table and reads its carries_context flag.
bool carries_context(std::string_view hook) {
    return hook_event_flag(hook, &HookEventRow::carries_context);
}

namespace {

const char* variant_name(const Intervention& iv) { return intervention_name(iv); }

// The delivered list is a bounded history: once it passes kMaxDeliveredInterventions, the oldest
// entries are dropped first.
void record(SessionRemediation& r, const HookCall& call, std::string strategy, std::string category,
            std::string intervention, const char* kind, std::string text) {
    r.delivered.push_back(DeliveredIntervention{call.now, call.hook, call.tool, std::move(strategy),
                                                std::move(category), std::move(intervention), kind,
                                                std::move(text)});
    while (r.delivered.size() > kMaxDeliveredInterventions) r.delivered.pop_front();
}

// False when the same advice was given fewer than kAdviceRepeatEvents
// events ago; otherwise marks it as given now.
bool take_turn(SessionRemediation& r, const std::string& key, std::uint64_t event_count) {
    auto it = r.last_given.find(key);
    // Example: advice given at event 40 is refused at event 55 (15 < 20) and given again at event
    // 60. If the count now reads below the stored mark, the guard fails, so the advice is given
    // and the mark moves back.
    if (it != r.last_given.end() && event_count >= it->second && event_count - it->second < kAdviceRepeatEvents)
        return false;
    r.last_given[key] = event_count;
    return true;
}

bool cooled_down(RemediationBlock& b, const HookCall& call) {
    using namespace std::chrono;
    // Wall time since the block was raised, clamped at zero so a clock set back never yields a
    // negative span.
    const auto wall = std::max(duration_cast<steady_clock::duration>(call.now - b.since), steady_clock::duration::zero());
    if (call.mono == steady_clock::time_point{}) return wall >= kBlockCoolDown;
    // A block without a monotonic stamp gets one derived from wall time. It is stored, so the wall
    // span counts only once: a block read back 3 minutes old lifts 7 monotonic minutes later.
    if (b.raised_mono == steady_clock::time_point{}) b.raised_mono = call.mono - wall;  // read back from a file
    return call.mono - b.raised_mono >= kBlockCoolDown;
}

struct Context {
    std::string strategy, category, intervention, text;
};

}  // namespace

Json decide(SessionRemediation& r, RemediationMode mode, const HookCall& call,
            const std::vector<ingest::ChosenIntervention>& chosen, const std::set<std::string>& enabled) {
    // Observe leaves the record untouched.
    if (mode == RemediationMode::Observe) return Json::object();

    // An expired block is cleared before anything else, so it neither denies this call nor
    // prevents a new block from being raised.
    if (r.block && cooled_down(*r.block, call)) r.block.reset();

    const bool carries = carries_context(call.hook);
    std::vector<Context> texts;
    for (const auto& c : chosen) {
        if (enabled.find(c.strategy) == enabled.end()) continue;
        auto m = agent_message(c.intervention, call.tool);
        if (!m) continue;
        // Marking happens before the block or text is built, so advice skipped below still uses up
        // its turn.
        if (!take_turn(r, c.strategy + "/" + c.category, call.event_count)) continue;
        std::string text;
        if (m->blocking && mode == RemediationMode::Enforce) {
            // The first block stays in force; a later one is not stacked.
            const BlockScope scope{c.outbound_only ? std::nullopt : m->only_tool, c.outbound_only};
            if (!r.block)
                r.block = RemediationBlock{call.now, c.strategy, c.category, variant_name(c.intervention),
                                           redact_secrets(m->gist), scope.only_tool, scope.outbound, call.mono};
            // Raised on a call that cannot carry context (a PreToolUse):
            // the denial below tells the agent, no notice waits.
            if (!carries) continue;
            // Only reached when this call can carry context, so the agent is told about the block
            // at once.
            text = block_notice_text(m->gist, scope);
        } else {
            text = advice_text(*m);
        }
        if (carries) {
            texts.push_back({c.strategy, c.category, variant_name(c.intervention), std::move(text)});
        } else {
            // Bounded queue: beyond kMaxPendingAdvice, the oldest waiting advice is dropped.
            r.pending.push_back(PendingAdvice{c.strategy, c.category, variant_name(c.intervention), std::move(text)});
            while (r.pending.size() > kMaxPendingAdvice) r.pending.pop_front();
        }
    }

    if (carries) {
        std::vector<Context> all;
        // Queued advice goes ahead of this call's texts, so the agent reads the items in the order
        // they were chosen.
        for (auto& p : r.pending) all.push_back({p.strategy, p.category, p.intervention, std::move(p.text)});
        r.pending.clear();
        for (auto& t : texts) all.push_back(std::move(t));
        if (all.empty()) return Json::object();
        std::string joined;
        for (auto& t : all) {
            if (!joined.empty()) joined += "\n";
            joined += t.text;
            // Each joined piece is recorded as its own delivered element of kind "context".
            record(r, call, std::move(t.strategy), std::move(t.category), std::move(t.intervention), "context",
                   std::move(t.text));
        }
        return Json{{"hookSpecificOutput", Json{{"hookEventName", call.hook}, {"additionalContext", joined}}}};
    }

    // A deny needs enforce mode, a PreToolUse, and a call inside the block's scope: any tool or
    // the named one, and for an outbound block only calls that send data out.
    if (is_hook_event(call.hook, HookEvent::PreToolUse) && mode == RemediationMode::Enforce && r.block &&
        (!r.block->tool || *r.block->tool == call.tool) && (!r.block->outbound || call.sends_out)) {
        std::string reason = deny_text(r.block->reason, BlockScope{r.block->tool, r.block->outbound});
        record(r, call, r.block->strategy, r.block->category, r.block->intervention, "deny", reason);
        return Json{{"hookSpecificOutput", Json{{"hookEventName", hook_event_name(HookEvent::PreToolUse)},
                                                {"permissionDecision", "deny"},
                                                {"permissionDecisionReason", std::move(reason)}}}};
    }
    return Json::object();
}

Json hook_answer(const AppState& app, const ingest::HookEnvelope& env,
                 const std::vector<ingest::ChosenIntervention>& chosen) noexcept {
    try {
        // The configuration first, on its own: its lock is never taken
        // while the store's is held here.
        RemediationMode mode = RemediationMode::Observe;
        std::set<std::string> enabled;
        app.harness_config->read([&](const HarnessConfigState& c) {
            mode = c.effective_remediation();
            if (mode != RemediationMode::Observe) enabled.insert(c.strategies.begin(), c.strategies.end());
        });
        // Observe returns before the session store is touched.
        if (mode == RemediationMode::Observe) return Json::object();

        // The event count is a placeholder here; it is filled from the session inside the write
        // step below.
        HookCall call{env.hook_name, env.tool_name, 0, app.env->now(), std::chrono::steady_clock::now()};
        // Only a PreToolUse with a tool_input member is checked for outbound sending; otherwise
        // sends_out stays false.
        if (is_hook_event(env.hook_name, HookEvent::PreToolUse) && env.payload != nullptr)
            if (const Json* input = json_member(*env.payload, "tool_input"))
                call.sends_out = sends_data_out(env.tool_name, *input);
        auto answer = app.sessions->write(env.session_id, [&](SessionState& s) {
            call.event_count = s.event_count;
            return decide(s.remediation, mode, call, chosen, enabled);
        });
        // An empty result from the store's write gives the empty answer.
        return answer ? std::move(*answer) : Json::object();
    } catch (const std::exception& e) {
        // Logging sits in its own try block, so a failure while formatting or writing the warning
        // cannot escape a noexcept function.
        try {
            log::warn(fmt::format("hook answer failed, answering empty: {}", e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
    return Json::object();
}

bool lift_block(SessionStore& store, const std::string& session_id) {
    return store
        .write(session_id,
               [](SessionState& s) {
                   // Reports whether a block was present before the reset; a session the store has
                   // no value for gives false.
                   const bool had = s.remediation.block.has_value();
                   s.remediation.block.reset();
                   return had;
               })
        .value_or(false);
}

}  // namespace tavri::server::remediation
