/*
 * Turns a hook call into the harness's events and bounded stored text. hook_to_agent_event picks
 * the event kind from the parsed hook name and reads each payload member through helpers that
 * treat a missing or mistyped member as absent. For PostToolUse it builds the ToolResult with
 * post_tool_use_result. bounded_payload, cut_text and result_excerpt keep stored text within byte
 * limits and say how many bytes were dropped. estimate_tokens derives token counts from a
 * session's counters, saturating instead of wrapping, and nothing here keeps state between calls.
 */
#include "tavri/server/ingest/hook_mapping.h"

#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/text.h"
#include "tavri/server/ingest/screening.h"
#include "tavri/server/store/json_limits.h"
#include "tavri/server/store/store.h"

namespace tavri::server::ingest {

namespace {

// The member `key` of `payload` as text, or nothing (missing, other type,
// payload not an object).
std::optional<std::string> str_member(const Json& payload, std::string_view key) { return json_str(payload, key); }

// The text of the member `first` when it exists, else of `second`; a chosen
// member that is not text (or no member at all) reads as empty text.
std::string first_present_text(const Json& payload, std::string_view first, std::string_view second) {
    // The second member is read only when the first is absent, not when it has another type:
    // {"prompt": 5, "text": "hi"} yields empty text.
    const Json* m = json_member(payload, first);
    if (m == nullptr) m = json_member(payload, second);
    if (m == nullptr || !m->is_string()) return {};
    return m->get<std::string>();
}

// Compares against max - b before adding, so the sum never wraps: a = max - 1, b = 2 gives max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // The division test catches overflow before multiplying; a == 0 skips it, which also avoids
    // dividing by zero, and yields 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t max_bytes) {
    // The result can be longer than max_bytes by the note: 5000 bytes cut to 4096 become 4096 kept
    // bytes plus " [... 904 more bytes]". If the cut falls inside a multi-byte character, fewer
    // bytes are kept and the count grows to match.
    if (text.size() <= max_bytes) return std::string(text);
    const std::string_view kept = text::prefix_bytes(text, max_bytes);
    return fmt::format("{} [... {} more bytes]", kept, text.size() - kept.size());
}

std::string result_excerpt(std::string_view text) { return cut_text(text, kResultExcerptBytes); }

namespace {

// True when some text in `value` (down to `depth` levels) is over the bound.
bool holds_long_text(const Json& value, std::size_t depth) {
    // Strings are tested at any depth reached; containers found at depth 0 are not entered.
    // cut_long_texts uses the same depth rule, so both functions examine the same strings.
    if (value.is_string()) return value.get_ref<const std::string&>().size() > kMaxStoredTextBytes;
    if (!value.is_structured() || depth == 0) return false;
    for (const Json& member : value)
        if (holds_long_text(member, depth - 1)) return true;
    return false;
}

void cut_long_texts(Json& value, std::size_t depth) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // `s` refers into `value`, but cut_text builds the new string before the assignment
        // replaces it.
        if (s.size() > kMaxStoredTextBytes) value = cut_text(s, kMaxStoredTextBytes);
        return;
    }
    if (!value.is_structured() || depth == 0) return;
    for (Json& member : value) cut_long_texts(member, depth - 1);
}

}  // namespace

std::optional<Json> bounded_payload(const Json& payload) {
    const Json* tool = json_member(payload, "tool_name");
    const bool long_tool = tool != nullptr && tool->is_string() &&
                           tool->get_ref<const std::string&>().size() > kMaxToolNameBytes;
    // The scan comes first so a payload that already fits is not copied; nullopt tells the caller
    // to keep the original.
    if (!long_tool && !holds_long_text(payload, kMaxJsonDepth)) return std::nullopt;
    Json out = payload;
    // `tool` still points into `payload`, not `out`, so it stays valid while `out` is modified.
    // cut_long_texts then also sees the already shortened tool_name.
    if (long_tool) out["tool_name"] = cut_text(tool->get_ref<const std::string&>(), kMaxToolNameBytes);
    cut_long_texts(out, kMaxJsonDepth);
    return out;
}

Timestamp event_time(std::uint64_t timestamp_ms, const Env& env) {
    // Timestamps hold nanoseconds in 64 bits (until the year 2262); later
    // instants cannot be represented and count as missing.
    constexpr std::uint64_t kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000;
    if (timestamp_ms == 0 || timestamp_ms > kMaxMillis) return env.now();
    // The bound keeps the millisecond count within int64, and its conversion to nanoseconds cannot
    // overflow.
    return Timestamp(std::chrono::milliseconds(static_cast<std::int64_t>(timestamp_ms)));
}

ToolResult post_tool_use_result(std::string_view tool_name, const Json& payload) {
    static const Json kEmptyObject = Json::object();
    const Json* input = json_member(payload, "tool_input");
    // A missing tool_input reads as an empty object, so every field below becomes "".
    if (input == nullptr) input = &kEmptyObject;
    auto field = [&](std::string_view key) { return json_str(*input, key).value_or(""); };

    std::string summary;
    // E.g. Edit with file_path "a.cpp" gives "Modified a.cpp". A command is cut to
    // kCommandSummaryBytes without a note, and an unknown tool "X" gives "X called".
    if (tool_name == "Edit" || tool_name == "Write")
        summary = "Modified " + field("file_path");
    else if (tool_name == "Read")
        summary = "Read " + field("file_path");
    else if (tool_name == "Bash" || tool_name == "PowerShell")
        summary = "Command: " + std::string(text::prefix_bytes(field("command"), kCommandSummaryBytes));
    else if (tool_name == "Grep")
        summary = "Searched: " + field("pattern");
    else
        summary = fmt::format("{} called", tool_name);

    ToolResult r;
    // Real hook inputs carry an object for most tools: its text (what the
    // command printed, the file held, the search found) is kept beside the
    // summary, cut to an excerpt.
    std::string text;
    if (const Json* resp = json_member(payload, "tool_response")) text = tool_response_text(*resp);
    // Without response text the summary stands alone; otherwise the excerpt follows on a "Result:"
    // line.
    if (!text.empty())
        r.content = fmt::format("{}\nResult: {}", summary, result_excerpt(text));
    else
        r.content = std::move(summary);
    r.is_error = json_bool(payload, "is_error").value_or(false);
    r.duration_ms = json_u64(payload, "duration_ms").value_or(0);
    const Json* usage = json_member(payload, "usage");
    if (usage != nullptr) {
        // input_tokens wins; output_tokens is used only when input_tokens is absent. Without
        // "usage", token_count keeps ToolResult's own initial value.
        if (auto in = json_u64(*usage, "input_tokens"))
            r.token_count = *in;
        else
            r.token_count = json_u64(*usage, "output_tokens").value_or(0);
    }
    return r;
}

std::optional<AgentEvent> hook_to_agent_event(std::string_view hook_name, std::string_view agent_id,
                                              std::string_view tool_name, const Json& payload,
                                              std::uint64_t timestamp_ms, const Env& env) {
    const Timestamp t = event_time(timestamp_ms, env);
    const std::string agent(agent_id);
    const std::string tool(tool_name);

    // Names that do not parse take the PostCompact path, so hook "Foo" with {"summary": "x"}
    // becomes the OutputDelta "[Foo] x".
    switch (parse_hook_event(hook_name).value_or(HookEvent::PostCompact)) {
        case HookEvent::SessionStart:
        case HookEvent::Setup:
            return ev::Started{agent, str_member(payload, "prompt").value_or("(session started)"), t};
        case HookEvent::Stop:
        case HookEvent::SessionEnd: return ev::Completed{agent, "Session completed", t};
        case HookEvent::StopFailure:
            return ev::Failed{agent, str_member(payload, "error").value_or("unknown error"), t};
        case HookEvent::UserPromptSubmit:
            // The prompt becomes a message from "user" to this agent.
            return ev::MessageSent{"user", {agent}, mc::Text{first_present_text(payload, "prompt", "text")}, t};
        case HookEvent::PreToolUse: {
            const Json* input = json_member(payload, "tool_input");
            // Kept only as deep as a session file can hold it.
            return ev::ToolCallStart{agent, tool, input ? cut_nesting(*input, kMaxEventValueDepth) : Json::object(),
                                     t};
        }
        case HookEvent::PostToolUse:
            return ev::ToolCallEnd{agent, tool, post_tool_use_result(tool_name, payload), t};
        case HookEvent::PostToolUseFailure: {
            ToolResult r;
            // The error text is bounded like any tool result.
            r.content = result_excerpt(str_member(payload, "error").value_or("tool failed"));
            r.is_error = true;
            r.duration_ms = json_u64(payload, "duration_ms").value_or(0);
            return ev::ToolCallEnd{agent, tool, std::move(r), t};
        }
        case HookEvent::PreCompact:
            // 0.85 stands in when context_ratio is missing or not a number.
            return ev::ContextPressure{agent, json_f64(payload, "context_ratio").value_or(0.85), 0.05, t};
        case HookEvent::SubagentStart:
            // Without subagent_id the fork names the agent itself as the new one.
            return ev::Forked{agent, str_member(payload, "subagent_id").value_or(agent),
                              str_member(payload, "subagent_name").value_or("subagent task"), t};
        case HookEvent::SubagentStop:
            return ev::Completed{str_member(payload, "subagent_id").value_or(agent), "Subagent finished", t};
        case HookEvent::Notification: {
            std::string msg = first_present_text(payload, "message", "notification");
            // The only hook that maps to no event.
            if (msg.empty()) return std::nullopt;
            return ev::OutputDelta{agent, std::move(msg), t};
        }
        case HookEvent::PostCompact: break;  // and every name outside the table
    }
    return ev::OutputDelta{agent, fmt::format("[{}] {}", hook_name, first_present_text(payload, "summary", "description")),
                           t};
}

std::optional<std::string> detect_model_from_env(const Env& env) {
    // Earlier names take precedence when several are set.
    for (const char* name : {"CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL"})
        if (auto value = env.get(name)) return value;  // empty or not valid UTF-8 counts as unset
    return std::nullopt;
}

std::pair<std::uint64_t, std::uint64_t> estimate_tokens(const SessionRecord& s) {
    std::uint64_t calls = 0;
    for (const auto& [tool, n] : s.tool_counts) calls = sat_add(calls, n);
    // Input estimate: 500 per call, max(bytes/4, 20) per prompt, 50 per event, plus the mean
    // pressure × 100000. E.g. 2 calls, one 100-byte prompt, 10 events and pressures 0.5 and 0.7
    // give 1000 + 25 + 500 + 60000 = 61525.
    std::uint64_t input = sat_mul(calls, 500);
    for (const auto& p : s.prompt_history) input = sat_add(input, std::max<std::uint64_t>(p.size() / 4, 20));
    input = sat_add(input, sat_mul(s.event_count, 50));
    if (!s.context_pressure_history.empty()) {
        double sum = 0;
        for (double r : s.context_pressure_history) sum += r;
        const double scaled = sum / static_cast<double>(s.context_pressure_history.size()) * 100000.0;
        // Negative or out-of-range readings must not turn into undefined
        // conversions: clamp into the counter's range.
        std::uint64_t add = 0;
        // The literal is 2^64; values at or above it saturate, while NaN, negative and sub-1 means
        // fail both tests and add 0.
        if (scaled >= 18446744073709551616.0)
            add = std::numeric_limits<std::uint64_t>::max();
        else if (scaled >= 1.0)
            add = static_cast<std::uint64_t>(scaled);
        input = sat_add(input, add);
    }
    // Floors of 100 input and 50 output tokens; output is 300 per call, so the example above gives
    // 600.
    return {std::max<std::uint64_t>(input, 100), std::max<std::uint64_t>(sat_mul(calls, 300), 50)};
}

}  // namespace tavri::server::ingest
