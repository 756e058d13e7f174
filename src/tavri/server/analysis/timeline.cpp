/*
 * Builds the four event-by-event JSON sections of a session analysis from a SessionRecord's stored
 * events. Each public function walks s.events once in stored order and numbers every event seq =
 * index + 1, even when it emits nothing for it. event_log maps events through log_entry;
 * tool_instances pairs each ToolCallEnd with the latest unmatched ToolCallStart of the same agent;
 * prompt_instances scans forward from each user text message to the next boundary event;
 * hook_trace groups trace_detail entries by hook name and orders the groups by kHookOrder. Long
 * texts are shortened with the texts.h helpers or text::prefix_bytes.
 */
#include "tavri/server/analysis/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/text.h"
#include "tavri/server/analysis/texts.h"
#include "tavri/server/views/session_json.h"
#include "tavri/server/telemetry/views.h"

namespace tavri::server::analysis {

namespace {

// The group of the transcript's own records (tokens, model), which no hook brings.
constexpr std::string_view kTranscriptGroup = "Transcript";

// The "time" text of every entry in every section comes from here, so all sections show an event's
// time the same way.
std::string time_of(const AgentEvent& e) { return session_time_text(event_timestamp(e)); }

// The text of a text message; nothing for other content kinds.
const std::string* message_text(const ev::MessageSent& m) {
    // The returned pointer points into `m`, so it is valid only while the event it came from
    // lives.
    const auto* t = std::get_if<mc::Text>(&m.content);
    return t ? &t->text : nullptr;
}

// "{first bytes}... [{} more chars]" (the count is the bytes not shown).
std::string log_result(const std::string& content) {
    // The count is content.size() minus the bytes actually shown, so it stays exact however far
    // prefix_bytes shortens the cut: a 1200-byte result with 500 bytes shown ends "[700 more
    // chars]".
    constexpr std::size_t kMax = 500;
    if (content.size() <= kMax) return content;
    std::string_view shown = text::prefix_bytes(content, kMax);
    return fmt::format("{}... [{} more chars]", shown, content.size() - shown.size());
}

// "{first bytes}... [{} total chars]".
std::string instance_result(const std::string& content) {
    // Unlike log_result, this reports the whole stored size: a 1200-byte result ends "... [1200
    // total chars]".
    constexpr std::size_t kMax = 300;
    if (content.size() <= kMax) return content;
    return fmt::format("{}... [{} total chars]", text::prefix_bytes(content, kMax), content.size());
}

// Used only for the log's "other" entries; the caller passes the result through answer_value, so
// an oversized JSON text becomes an excerpt string.
Json raw_json(const AgentEvent& e) {
    auto j = event_to_json(e);
    if (j.ok()) return std::move(j).value();
    // Only structured content holding a non-object cannot be written; show
    // the diagnostic text rather than losing the entry.
    return debug_text(e);
}

// An event log entry, or nothing for events the log leaves out.
std::optional<Json> log_entry(const AgentEvent& e) {
    // `kind` sets the "type" and "icon" fields that every entry carries; event_log adds "seq" and
    // "time" afterwards.
    Json o = Json::object();
    auto kind = [&](const char* type, const char* icon) {
        o["type"] = type;
        o["icon"] = icon;
    };
    if (const auto* v = std::get_if<ev::Started>(&e)) {
        kind("session_start", "▶");
        o["agent_id"] = v->agent_id;
        o["task"] = v->task;
    } else if (const auto* v = std::get_if<ev::Completed>(&e)) {
        kind("session_end", "✓");
        o["agent_id"] = v->agent_id;
        o["summary"] = v->summary;
    } else if (const auto* v = std::get_if<ev::Failed>(&e)) {
        kind("session_failed", "✗");
        o["agent_id"] = v->agent_id;
        o["error"] = v->error;
    } else if (const auto* v = std::get_if<ev::Forked>(&e)) {
        kind("subagent_fork", "⑂");
        o["parent"] = v->parent_id;
        o["child"] = v->child_id;
        o["task"] = v->task;
    } else if (const auto* v = std::get_if<ev::ToolCallStart>(&e)) {
        kind("tool_start", "→");
        o["agent_id"] = v->agent_id;
        o["tool"] = v->tool;
        // "args" goes through answer_value, so a large input is shown as the start of its JSON
        // text, while "args_display" is still formatted from the full arguments.
        o["args"] = answer_value(v->args);
        o["args_display"] = format_tool_detail(v->tool, v->args);
    } else if (const auto* v = std::get_if<ev::ToolCallEnd>(&e)) {
        kind("tool_end", "←");
        o["agent_id"] = v->agent_id;
        o["tool"] = v->tool;
        // "status" and "is_error" carry the same flag, once as text and once as a boolean.
        o["status"] = v->result.is_error ? "FAILED" : "ok";
        o["is_error"] = v->result.is_error;
        o["duration_ms"] = v->result.duration_ms;
        o["token_count"] = v->result.token_count;
        // "result" is cut at 500 bytes; "result_full_len" keeps the stored length, so a reader can
        // tell a result was shortened.
        o["result"] = log_result(v->result.content);
        o["result_full_len"] = v->result.content.size();
    } else if (const auto* v = std::get_if<ev::MessageSent>(&e)) {
        const std::string* t = message_text(*v);
        // Non-text content and empty texts give no entry; event_log has already counted the event,
        // so its seq number is skipped.
        if (t == nullptr || t->empty()) return std::nullopt;
        kind("user_prompt", "💬");
        o["from"] = v->from;
        o["to"] = v->to;
        o["text"] = *t;
        o["text_len"] = t->size();
        // Bytes divided by four with integer division, a rough estimate: a 10-byte text gives 2.
        o["estimated_tokens"] = t->size() / 4;
    } else if (const auto* v = std::get_if<ev::TokenUsage>(&e)) {
        kind("token_usage", "📊");
        o["agent_id"] = v->agent_id;
        o["input_tokens"] = v->input;
        o["output_tokens"] = v->output;
        o["cache_read"] = v->cache_read;
        o["cache_write"] = v->cache_write;
        o["model"] = v->model;
        // "total" is input plus output only; cache reads and writes are not added in.
        o["total"] = v->input + v->output;
    } else if (const auto* v = std::get_if<ev::ContextPressure>(&e)) {
        kind("context_pressure", "📐");
        o["agent_id"] = v->agent_id;
        o["current_ratio"] = json_number(v->current_ratio);
        // The raw ratio is kept beside a truncated percentage: 0.876 gives pressure_pct 87.
        o["pressure_pct"] = truncated_pct(v->current_ratio);
        o["trend"] = json_number(v->trend);
    } else if (const auto* v = std::get_if<ev::OutputDelta>(&e)) {
        // Bracketed texts are hook notices ("[PermissionRequest] ..."), not output.
        if (v->text.empty() || v->text.starts_with('[')) return std::nullopt;
        kind("output", "→");
        o["agent_id"] = v->agent_id;
        o["text"] = v->text;
        o["text_len"] = v->text.size();
    } else {
        kind("other", "●");
        // Every event kind not matched above lands here with its full JSON form, excerpted when
        // long.
        o["raw"] = answer_value(raw_json(e));
    }
    return o;
}

}  // namespace

// `seq` advances before an event is skipped, so each entry's seq is its stored position plus one
// and gaps mark events the log leaves out.
Json event_log(const SessionRecord& s) {
    Json out = Json::array();
    std::size_t seq = 0;
    for (const AgentEvent& e : s.events) {
        ++seq;
        auto entry = log_entry(e);
        if (!entry) continue;
        (*entry)["seq"] = seq;
        (*entry)["time"] = time_of(e);
        out.push_back(std::move(*entry));
    }
    return out;
}

// `pending` keeps one start per agent: a second start from the same agent before an end replaces
// the first, so the earlier start is never matched. Its args pointer points into s.events, which
// outlives the map.
Json tool_instances(const SessionRecord& s) {
    struct Pending {
        std::string tool;
        const Json* args;
    };
    std::unordered_map<std::string, Pending> pending;  // by agent id
    const telemetry::ToolLinks links(s);
    Json out = Json::array();
    std::size_t seq = 0;
    for (const AgentEvent& e : s.events) {
        ++seq;
        if (const auto* start = std::get_if<ev::ToolCallStart>(&e)) {
            pending.insert_or_assign(start->agent_id, Pending{start->tool, &start->args});
            continue;
        }
        const auto* end = std::get_if<ev::ToolCallEnd>(&e);
        if (end == nullptr) continue;
        std::optional<Pending> started;
        // A matched start is erased, so a later end from the same agent with no new start falls
        // back to describing the call from its result.
        if (auto it = pending.find(end->agent_id); it != pending.end()) {
            started = it->second;
            pending.erase(it);
        }
        Json r = Json::object();
        r["seq"] = seq;
        r["time"] = time_of(e);
        r["tool"] = end->tool;
        // A start's arguments are used only when its tool name equals the end's; otherwise, or
        // with no start at all, the description comes from the first line of the result.
        r["args_display"] = started && started->tool == end->tool
                                ? format_tool_detail(end->tool, *started->args)
                                : extract_args_from_result(end->tool, end->result.content);
        r["is_error"] = end->result.is_error;
        r["duration_ms"] = end->result.duration_ms;
        r["token_count"] = end->result.token_count;
        r["result"] = instance_result(end->result.content);
        r["result_full_len"] = end->result.content.size();
        // Which agent made the call (null: the main agent) and, when the
        // hook named its tool_use_id, what telemetry said of it.
        r["agent_id"] = telemetry::agent_id_json(end->agent_id, s.id);
        // ToolLinks is built once from the whole session; when the hook gave no tool_use_id, both
        // "tool_use_id" and "telemetry" are null.
        const std::string* id = links.tool_use_id(*end);
        r["tool_use_id"] = id ? Json(*id) : Json(nullptr);
        r["telemetry"] = id ? links.telemetry_json(*id) : Json(nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

// Only messages from "user" with non-empty text count as prompts; `k` numbers them from 1 in event
// order.
Json prompt_instances(const SessionRecord& s) {
    auto user_message = [](const AgentEvent& e) -> const ev::MessageSent* {
        const auto* m = std::get_if<ev::MessageSent>(&e);
        return m && m->from == "user" ? m : nullptr;
    };

    Json out = Json::array();
    std::size_t k = 0;
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        const ev::MessageSent* m = user_message(s.events[i]);
        if (m == nullptr) continue;
        const std::string* event_text = message_text(*m);
        if (event_text == nullptr || event_text->empty()) continue;
        ++k;

        Json tools_after = Json::array();
        std::uint64_t following_tokens = 0;
        Json latency = nullptr;
        // The window after a prompt ends at the next user message, Started or Completed event, or
        // at the end of the events; Failed, Forked and other events do not close it.
        for (std::size_t j = i + 1; j < s.events.size(); ++j) {
            const AgentEvent& next = s.events[j];
            if (user_message(next) || std::holds_alternative<ev::Started>(next) ||
                std::holds_alternative<ev::Completed>(next))
                break;
            if (const auto* end = std::get_if<ev::ToolCallEnd>(&next)) {
                // The latency is the duration_ms of the first tool call in the window; it stays
                // null when no tool call followed the prompt.
                if (tools_after.empty()) latency = end->result.duration_ms;
                tools_after.push_back(
                    Json{{"tool", end->tool}, {"is_error", end->result.is_error}, {"duration_ms", end->result.duration_ms}});
            } else if (const auto* usage = std::get_if<ev::TokenUsage>(&next)) {
                // Only TokenUsage events inside the window are summed, input plus output, as in
                // the event log's "total".
                following_tokens += usage->input + usage->output;
            }
        }

        // The k-th prompt_history entry is shown in place of the event text when the history holds
        // at least k entries: with 3 history entries, prompts 1 to 3 come from history and prompt
        // 4 from its event.
        const std::string& prompt = k <= s.prompt_history.size() ? s.prompt_history[k - 1] : *event_text;
        Json r = Json::object();
        // seq is the event's stored position plus one, matching the event log's numbering, while
        // index counts prompts only.
        r["seq"] = i + 1;
        r["index"] = k;
        r["time"] = time_of(s.events[i]);
        r["text"] = prompt;
        r["text_len"] = prompt.size();
        // The token estimate is bytes / 4 with integer division, taken from the shown prompt text.
        r["estimated_input_tokens"] = prompt.size() / 4;
        r["following_tool_calls"] = tools_after.size();
        r["following_tokens"] = following_tokens;
        r["first_response_latency_ms"] = std::move(latency);
        r["tools_after"] = std::move(tools_after);
        out.push_back(std::move(r));
    }
    return out;
}

// Maps each event kind to the hook that brings it; TokenUsage goes to the transcript group, which
// no hook brings, and unmatched kinds to "Other".
std::string derived_hook_name(const AgentEvent& e) {
    using E = HookEvent;
    auto name = [](E h) { return std::string(hook_event_name(h)); };
    if (std::holds_alternative<ev::Started>(e)) return name(E::SessionStart);
    if (std::holds_alternative<ev::Completed>(e)) return name(E::SessionEnd);
    if (std::holds_alternative<ev::Failed>(e)) return name(E::StopFailure);
    if (std::holds_alternative<ev::Forked>(e)) return name(E::SubagentStart);
    if (std::holds_alternative<ev::ToolCallStart>(e)) return name(E::PreToolUse);
    if (const auto* end = std::get_if<ev::ToolCallEnd>(&e))
        return name(end->result.is_error ? E::PostToolUseFailure : E::PostToolUse);
    if (std::holds_alternative<ev::MessageSent>(e)) return name(E::UserPromptSubmit);
    if (std::holds_alternative<ev::TokenUsage>(e)) return std::string(kTranscriptGroup);
    if (std::holds_alternative<ev::ContextPressure>(e)) return name(E::PreCompact);
    if (std::holds_alternative<ev::OutputDelta>(e)) return name(E::Notification);
    return "Other";
}

namespace {

// The order in which hook groups are listed (nothing stands for the
// transcript's own group); names outside it follow.
constexpr std::array<std::optional<HookEvent>, 14> kHookOrder{
    HookEvent::SessionStart, HookEvent::UserPromptSubmit, HookEvent::PreToolUse,    HookEvent::PostToolUse,
    HookEvent::PostToolUseFailure, HookEvent::PreCompact, HookEvent::PostCompact,   HookEvent::Notification,
    HookEvent::SubagentStart, HookEvent::SubagentStop,    std::nullopt,             HookEvent::SessionEnd,
    HookEvent::Stop,         HookEvent::StopFailure,
};

// The nullopt slot of kHookOrder stands for the transcript group, so that group is listed between
// SubagentStop and SessionEnd.
std::string_view group_name(std::optional<HookEvent> h) { return h ? hook_event_name(*h) : kTranscriptGroup; }

// Every matched kind gets a "time"; only the fallback entry carries just seq and a debug text.
Json trace_detail(const AgentEvent& e, std::size_t seq) {
    Json d = Json::object();
    d["seq"] = seq;
    auto timed = [&] { d["time"] = time_of(e); };
    if (const auto* v = std::get_if<ev::ContextPressure>(&e)) {
        timed();
        d["pressure_pct"] = truncated_pct(v->current_ratio);
    } else if (const auto* v = std::get_if<ev::TokenUsage>(&e)) {
        timed();
        d["input"] = v->input;
        d["output"] = v->output;
        d["model"] = v->model;
    } else if (const auto* v = std::get_if<ev::MessageSent>(&e); v && message_text(*v)) {
        timed();
        d["from"] = v->from;
        d["text"] = cut_with_ellipsis(*message_text(*v), 200);
    } else if (const auto* v = std::get_if<ev::ToolCallStart>(&e)) {
        timed();
        d["tool"] = v->tool;
        d["args_display"] = format_tool_detail(v->tool, v->args);
    } else if (const auto* v = std::get_if<ev::ToolCallEnd>(&e)) {
        timed();
        d["tool"] = v->tool;
        d["is_error"] = v->result.is_error;
        d["duration_ms"] = v->result.duration_ms;
        d["result_preview"] = cut_with_ellipsis(v->result.content, 200);
        d["token_count"] = v->result.token_count;
    } else if (const auto* v = std::get_if<ev::Started>(&e)) {
        timed();
        d["detail"] = v->task;
    } else if (const auto* v = std::get_if<ev::Completed>(&e)) {
        timed();
        d["detail"] = v->summary;
    } else if (const auto* v = std::get_if<ev::Failed>(&e)) {
        timed();
        d["detail"] = v->error;
    } else if (const auto* v = std::get_if<ev::Forked>(&e)) {
        timed();
        d["child"] = v->child_id;
        d["task"] = v->task;
    } else {
        d["detail"] = debug_text(e);
    }
    return d;
}

}  // namespace

// The transcript name is checked first, because the nullopt slot of kHookOrder has no hook row to
// describe it.
const char* hook_description(std::string_view hook) {
    if (hook == kTranscriptGroup) return "Transcript summary data received (tokens, model)";
    for (std::optional<HookEvent> h : kHookOrder)
        if (h && hook_event_name(*h) == hook) return hook_event_row(*h).description.data();
    return "Hook event";
}

Json hook_trace(const SessionRecord& s) {
    // Recorded names count only when there is one for every event.
    const bool recorded = s.hook_names.size() >= s.events.size();

    struct Group {
        std::string hook;
        Json events = Json::array();
    };
    // Groups keep the order in which their names first appear; `index` maps a name to its position
    // in `groups`.
    std::vector<Group> groups;  // in order of first appearance
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        std::string hook = recorded ? s.hook_names[i] : derived_hook_name(s.events[i]);
        // For a repeated name try_emplace inserts nothing and returns the existing position, so
        // the event joins that group.
        auto [it, inserted] = index.try_emplace(hook, groups.size());
        if (inserted) groups.push_back({hook, Json::array()});
        groups[it->second].events.push_back(trace_detail(s.events[i], i + 1));
    }

    // The events are moved out, so each group may be turned into JSON once only; `listed` makes
    // sure of that.
    auto group_json = [](Group& g) {
        Json o = Json::object();
        o["hook"] = g.hook;
        o["description"] = hook_description(g.hook);
        o["count"] = g.events.size();
        o["events"] = std::move(g.events);
        return o;
    };

    Json out = Json::array();
    // Known groups come first in kHookOrder's order, then the rest in order of first appearance:
    // recorded names "Stop", "Custom", "SessionStart" give SessionStart, Stop, Custom.
    std::vector<bool> listed(groups.size(), false);
    for (std::optional<HookEvent> h : kHookOrder) {
        auto it = index.find(std::string(group_name(h)));
        if (it == index.end()) continue;
        listed[it->second] = true;
        out.push_back(group_json(groups[it->second]));
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (!listed[g]) out.push_back(group_json(groups[g]));
    return out;
}

}  // namespace tavri::server::analysis
