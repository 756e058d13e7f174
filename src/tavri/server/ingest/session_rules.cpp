/*
 * Applies the effects of one hook envelope, or of one transcript read, to a SessionState.
 * apply_event_rules and apply_batch_rules run the same order: start, stop (or plain completion),
 * stop failure, task fill-in, then per-hook counters. Because stop and failure run after start, a
 * later rule's status wins within one envelope. transcript_rule merges measured token totals and
 * records a TokenUsage event through store_event, which keeps the event list bounded. Every
 * running total grows through sat_add, so totals stop at the uint64 maximum instead of wrapping.
 */
#include "tavri/server/ingest/session_rules.h"

#include <limits>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/store/limits.h"
#include "tavri/server/store/store.h"

namespace tavri::server::ingest {

namespace {

// Clamps instead of wrapping. For example, a = max-1 and b = 5 gives a > max-5, so the result is
// max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An absent name and an empty name both count as unknown, so later rules may fill either one in.
bool empty_model(const SessionRecord& s) { return !s.model_name || s.model_name->empty(); }

}  // namespace

void start_session_rule(SessionState& s, const EnvelopeFlags& flags) {
    // Only Pending moves to Running; a Completed or Failed session flagged as starting keeps its
    // status.
    if (flags.starts_session && s.status == SessionStatus::Pending) s.status = SessionStatus::Running;
}

void stop_session_rule(SessionState& s, std::string_view hook_name, const Json& payload, const Env& env) {
    // Overwrites any earlier status, including Failed.
    s.status = SessionStatus::Completed;
    s.completed_at = env.now();

    // stop_reason when present, else reason; the chosen member counts only
    // when it is text.
    const Json* chosen = json_member(payload, "stop_reason");
    if (chosen == nullptr) chosen = json_member(payload, "reason");
    // If stop_reason exists but is not text, "reason" is not consulted. For example,
    // {"stop_reason":3,"reason":"x"} gives "Session ended via Stop".
    std::string reason = chosen != nullptr && chosen->is_string() ? chosen->get<std::string>()
                                                                   : fmt::format("Session ended via {}", hook_name);

    // The environment is consulted only when no model is known yet.
    if (empty_model(s))
        if (auto m = detect_model_from_env(env)) s.model_name = std::move(*m);

    // A session whose transcript was read has measured figures, even when
    // they are still 0: an estimate would later be added to the real usage.
    if (s.total_input_tokens == 0 && s.total_output_tokens == 0 && s.transcript.path.empty()) {
        auto [in, out] = estimate_tokens(s);
        s.total_input_tokens = in;
        s.total_output_tokens = out;
        std::uint64_t calls = 0;
        // For example, with 12 events and tool counts {Read:2, Bash:1}, the reason becomes
        // "Session ended via Stop (tokens estimated from 12 events, 3 tool calls)".
        for (const auto& [tool, n] : s.tool_counts) calls = sat_add(calls, n);
        reason = fmt::format("{} (tokens estimated from {} events, {} tool calls)", reason, s.event_count, calls);
    }
    s.stop_reason = std::move(reason);
}

void complete_session_rule(SessionState& s, Timestamp now) {
    s.status = SessionStatus::Completed;
    s.completed_at = now;
}

void stop_failure_rule(SessionState& s, const Json& payload, bool record_reason, Timestamp now) {
    s.status = SessionStatus::Failed;
    s.completed_at = now;
    // The batch endpoint passes false, so an earlier stop reason survives. With true but no error
    // text, the reason is cleared rather than kept.
    if (!record_reason) return;
    if (auto err = json_str(payload, "error"))
        s.stop_reason = "Failed: " + *err;
    else
        s.stop_reason.reset();
}

void fill_task_rule(SessionState& s, const Json& payload) {
    // Once the placeholder is replaced, later prompts never overwrite the task.
    if (s.task != kLiveTaskPlaceholder) return;
    if (auto p = json_str(payload, "prompt"); p && !p->empty()) s.task = std::move(*p);
}

std::string counted_tool(std::string_view envelope_tool, const Json& payload) {
    // The envelope's name wins over the payload's.
    if (!envelope_tool.empty()) return std::string(envelope_tool);
    return json_str(payload, "tool_name").value_or("unknown");
}

namespace {

// The key a call of `tool` counts under: the first kMaxCountedTools distinct
// names count by name, calls of any further tool together under
// kOtherToolsKey, so the totals stay exact while a client inventing a new
// name per call cannot grow the session without end.
const std::string& tool_key(const SessionState& s, const std::string& tool) {
    // Static, so the returned reference stays valid after the call.
    static const std::string kOther = kOtherToolsKey;
    if (s.tool_counts.size() < kMaxCountedTools || s.tool_counts.count(tool) != 0) return tool;
    return kOther;
}

}  // namespace

void hook_counters_rule(SessionState& s, std::string_view hook, const std::string& counted, const Json& payload) {
    // Resolved once, so the call count and the error count of one call land under the same key.
    const std::string& tool = tool_key(s, counted);
    const auto event = parse_hook_event(hook);
    // Hook names that do not parse leave the session untouched.
    if (!event) return;
    if (event == HookEvent::SessionStart) {
        if (empty_model(s))
            if (auto m = json_str(payload, "model"); m && !m->empty() && *m != "unknown") s.model_name = std::move(*m);
    } else if (event == HookEvent::PreCompact) {
        if (auto r = json_f64(payload, "context_ratio")) s.context_pressure_history.push_back(*r);
    } else if (event == HookEvent::PostToolUse) {
        s.tool_counts[tool] += 1;
        if (json_bool(payload, "is_error").value_or(false)) s.tool_errors[tool] += 1;
        if (auto d = json_u64(payload, "duration_ms")) s.total_tool_duration_ms = sat_add(s.total_tool_duration_ms, *d);
        if (const Json* usage = json_member(payload, "usage")) {
            if (auto in = json_u64(*usage, "input_tokens")) s.total_input_tokens = sat_add(s.total_input_tokens, *in);
            if (auto out = json_u64(*usage, "output_tokens"))
                s.total_output_tokens = sat_add(s.total_output_tokens, *out);
        }
    } else if (event == HookEvent::PostToolUseFailure) {
        // A failure counts both as a call and as an error, just as an is_error PostToolUse does.
        s.tool_errors[tool] += 1;
        s.tool_counts[tool] += 1;
    } else if (event == HookEvent::SubagentStart) {
        s.subagent_count += 1;
    } else if (event == HookEvent::UserPromptSubmit) {
        // Every UserPromptSubmit is counted, but only non-empty prompts are kept, at most
        // kMaxPrompts of them.
        s.user_prompt_count += 1;
        if (auto p = json_str(payload, "prompt"); p && !p->empty())
            push_bounded(s.prompt_history, std::move(*p), kMaxPrompts);
    }
}

void apply_event_rules(SessionState& s, const EnvelopeFlags& flags, std::string_view hook_name,
                       std::string_view tool_name, const Json& payload, const Env& env) {
    start_session_rule(s, flags);
    // Start runs first, so an envelope flagged both to start and to stop ends Completed.
    if (flags.stops_session) stop_session_rule(s, hook_name, payload, env);
    // StopFailure runs after the stop rule, so Failed wins when both apply.
    if (is_hook_event(hook_name, HookEvent::StopFailure)) stop_failure_rule(s, payload, true, env.now());
    fill_task_rule(s, payload);
    hook_counters_rule(s, hook_name, is_tool_result(hook_name) ? counted_tool(tool_name, payload) : std::string(), payload);
}

void apply_batch_rules(SessionState& s, const EnvelopeFlags& flags, std::string_view hook_name, const Json& payload,
                       const Env& env) {
    start_session_rule(s, flags);
    if (flags.stops_session) complete_session_rule(s, env.now());
    if (is_hook_event(hook_name, HookEvent::StopFailure)) stop_failure_rule(s, payload, false, env.now());
    fill_task_rule(s, payload);
    // An empty envelope tool makes counted_tool fall back to the payload's tool_name, else
    // "unknown".
    hook_counters_rule(s, hook_name, is_tool_result(hook_name) ? counted_tool({}, payload) : std::string(), payload);
}

void store_event(SessionState& s, AgentEvent event, const std::string* hook_name) {
    s.events.push_back(std::move(event));
    // Names are recorded only when given, and trimmed below only in such calls.
    if (hook_name != nullptr) s.hook_names.push_back(*hook_name);
    // A loop rather than a single pop, so the list shrinks back to kMaxEvents even if it was
    // already over the limit.
    while (s.events.size() > kMaxEvents) {
        s.events.pop_front();
        if (hook_name != nullptr && !s.hook_names.empty()) s.hook_names.pop_front();
    }
}

std::optional<AgentEvent> transcript_rule(SessionState& s, const TranscriptTotals& t, Timestamp at,
                                          const std::string& agent_id) {
    // Cache-only totals (input and output both 0) change nothing and store no event.
    if (t.input == 0 && t.output == 0) return std::nullopt;
    // The first model listed names the event; with no models it reads "unknown" and leaves the
    // session's model alone.
    const std::string model = t.models.empty() ? std::string("unknown") : t.models.front();
    if (empty_model(s) && model != "unknown") s.model_name = model;
    // The first measured figures replace whatever was there before (an
    // estimate made while the transcript could not be read, or usage a hook
    // reported): the transcript holds every model call of the session.
    if (!s.tokens_from_transcript) {
        s.total_input_tokens = s.total_output_tokens = 0;
        s.total_cache_read = s.total_cache_write = 0;
    }
    s.total_input_tokens = sat_add(s.total_input_tokens, t.input);
    s.total_output_tokens = sat_add(s.total_output_tokens, t.output);
    s.total_cache_read = sat_add(s.total_cache_read, t.cache_read);
    s.total_cache_write = sat_add(s.total_cache_write, t.cache_write);
    // Set after the reset, so each later read adds to the measured totals.
    s.tokens_from_transcript = true;
    // An empty agent_id attributes the usage to the session itself.
    AgentEvent e = ev::TokenUsage{agent_id.empty() ? s.id : agent_id, t.input, t.output, t.cache_read, t.cache_write, model, at};
    static const std::string kTranscript = "Transcript";
    // The event is stored as a copy, so `e` can still be returned for the live channel.
    // event_count is not touched.
    store_event(s, e, &kTranscript);
    return e;
}

}  // namespace tavri::server::ingest
