// The hook events of Claude Code: the one table of their names and of what
// the harness does at each.
//
// A hook input names its event in "hook_event_name". Everything that asks
// "is this a tool result?", "does this event get an http hook?" and the
// like reads the row's flags instead of comparing names, so a new event
// is one new row. Rows are immutable static data in installation order;
// every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavri {

enum class HookEvent : std::uint8_t {
    SessionStart, UserPromptSubmit, PreToolUse, PostToolUse, PostToolUseFailure, SessionEnd, Stop, PreCompact,
    PostCompact, SubagentStart, SubagentStop, Notification,
    // Sent by some CLI versions; understood when they arrive, never installed.
    Setup, StopFailure,
};

struct HookEventRow {
    HookEvent event;
    std::string_view name;    // as Claude Code sends it ("PostToolUse")
    bool installed;           // `tavri hooks install` registers a hook for it
    bool http_hook;           // Claude Code runs an http hook for it (else a command hook)
    bool tool_call;           // announces a tool call (PreToolUse)
    bool tool_result;         // reports a finished tool call, failed or not
    bool reads_transcript;    // the transcript has grown by then and is read
    bool carries_context;     // its answer can add context for the model
    bool ends_session;        // the session ends with it
    std::string_view description;  // one line for the dashboard's timeline
};

// Every row, in installation order.
std::span<const HookEventRow> hook_event_rows();

const HookEventRow& hook_event_row(HookEvent e);
std::string_view hook_event_name(HookEvent e);

// The event a hook input names; nothing for a name outside the table.
std::optional<HookEvent> parse_hook_event(std::string_view name);

// A flag of the named event's row; false for a name outside the table.
bool hook_event_flag(std::string_view name, bool HookEventRow::*flag);
inline bool is_tool_result(std::string_view name) { return hook_event_flag(name, &HookEventRow::tool_result); }
bool is_hook_event(std::string_view name, HookEvent e);

}  // namespace tavri
