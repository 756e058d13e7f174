/*
 * Holds the fixed table of hook events, one row per enumerator, with each event's wire name, its
 * flags and a timeline description. A compile-time check keeps row i at enumerator i, so lookup by
 * event is a direct index, while lookup by name is a linear scan over the 14 rows. Flag queries by
 * name go through parse_hook_event, so an unknown name yields false for every flag.
 */
#include "tavri/core/hook_events.h"

#include <array>

namespace tavri {

namespace {

using E = HookEvent;

// clang-format off
constexpr std::array<HookEventRow, 14> kRows{{
    //  event                   name                  inst   http   call   result transc ctx    ends
    {E::SessionStart,       "SessionStart",       true,  false, false, false, false, false, false,
     "Session begins — first contact from agent"},
    {E::UserPromptSubmit,   "UserPromptSubmit",   true,  true,  false, false, false, true,  false,
     "User submitted a prompt/message"},
    {E::PreToolUse,         "PreToolUse",         true,  true,  true,  false, false, false, false,
     "Tool is about to be called (before execution)"},
    {E::PostToolUse,        "PostToolUse",        true,  true,  false, true,  true,  true,  false,
     "Tool finished executing (result available)"},
    {E::PostToolUseFailure, "PostToolUseFailure", true,  true,  false, true,  true,  true,  false,
     "Tool execution failed"},
    {E::SessionEnd,         "SessionEnd",         true,  true,  false, false, true,  false, true,
     "Session ended normally"},
    {E::Stop,               "Stop",               true,  true,  false, false, true,  false, true,
     "Agent was stopped"},
    {E::PreCompact,         "PreCompact",         true,  true,  false, false, true,  false, false,
     "Context compaction about to occur"},
    {E::PostCompact,        "PostCompact",        true,  true,  false, false, false, false, false,
     "Other event"},
    {E::SubagentStart,      "SubagentStart",      true,  true,  false, false, false, false, false,
     "Subagent was forked/spawned"},
    {E::SubagentStop,       "SubagentStop",       true,  true,  false, false, true,  false, false,
     "Subagent finished"},
    // Could not be triggered in a non-interactive run, so it keeps a command hook.
    {E::Notification,       "Notification",       true,  false, false, false, false, false, false,
     "Agent sent a notification"},
    {E::Setup,              "Setup",              false, false, false, false, false, false, false,
     "Other event"},
    {E::StopFailure,        "StopFailure",        false, false, false, false, false, false, false,
     "Session ended with error"},
}};
// clang-format on

constexpr bool rows_in_enum_order() {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<std::size_t>(kRows[i].event) != i) return false;
    return true;
}
// A row out of enumeration order fails the build here, since hook_event_row indexes the array by
// the enum value.
static_assert(rows_in_enum_order(), "one row per HookEvent, in enumeration order");

}  // namespace

std::span<const HookEventRow> hook_event_rows() { return kRows; }

// Indexes directly by the enum value with no bounds check, so e must be one of the 14 enumerators.
const HookEventRow& hook_event_row(HookEvent e) { return kRows[static_cast<std::size_t>(e)]; }

std::string_view hook_event_name(HookEvent e) { return hook_event_row(e).name; }

// Compares names exactly and case-sensitively, returning the first matching row; "posttooluse"
// gives nothing.
std::optional<HookEvent> parse_hook_event(std::string_view name) {
    for (const HookEventRow& r : kRows)
        if (r.name == name) return r.event;
    return std::nullopt;
}

// Takes a pointer to one bool member of HookEventRow. For example, is_tool_result passes
// &HookEventRow::tool_result, so "PostToolUseFailure" gives true and "PreToolUse" gives false.
bool hook_event_flag(std::string_view name, bool HookEventRow::*flag) {
    auto e = parse_hook_event(name);
    return e && hook_event_row(*e).*flag;
}

// Compares with e's own name, so no parse is needed and an unknown name simply gives false.
bool is_hook_event(std::string_view name, HookEvent e) { return hook_event_name(e) == name; }

}  // namespace tavri
