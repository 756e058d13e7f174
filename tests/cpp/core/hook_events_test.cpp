/*
 * Checks the hook event table against its own lookups: each row's name must parse back to that
 * row's event, looking a row up by its event must return that very row, no name may appear twice,
 * and near-miss spellings must parse as no event. A second test gathers, through a pointer to a
 * bool member, the set of row names that have each flag set and pins those sets, so moving an
 * event into or out of a group fails here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tavri/core/hook_events.h"

namespace tavri {
namespace {

TEST(HookEvents, EveryRowParsesBackAndUnknownNamesAreNotEvents) {
    std::set<std::string_view> names;
    for (const HookEventRow& r : hook_event_rows()) {
        EXPECT_EQ(parse_hook_event(r.name), r.event) << r.name;
        // Comparing addresses rather than values requires hook_event_row to return a reference
        // into the same table that hook_event_rows walks, not merely a row with equal fields.
        EXPECT_EQ(&hook_event_row(r.event), &r) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << "twice: " << r.name;
    }
    // Lower case, a trailing space and the empty string must all fail, so name matching has no
    // case folding or trimming; none of these may count as a tool result either.
    for (std::string_view other : {"", "posttooluse", "PostToolUse ", "Transcript", "Other"}) {
        EXPECT_FALSE(parse_hook_event(other)) << other;
        EXPECT_FALSE(is_tool_result(other)) << other;
    }
}

TEST(HookEvents, FlagsSelectTheEventsTheHarnessTreatsAlike) {
    // Takes a pointer to a bool member so one helper serves every flag; a sorted set of names
    // keeps the comparisons below independent of row order.
    auto with = [](bool HookEventRow::*flag) {
        std::set<std::string> out;
        for (const HookEventRow& r : hook_event_rows())
            if (r.*flag) out.emplace(r.name);
        return out;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(with(&HookEventRow::tool_result), (S{"PostToolUse", "PostToolUseFailure"}));
    EXPECT_EQ(with(&HookEventRow::carries_context), (S{"PostToolUse", "PostToolUseFailure", "UserPromptSubmit"}));
    EXPECT_EQ(with(&HookEventRow::ends_session), (S{"SessionEnd", "Stop"}));
    // Only the count of installed events is pinned here, not their names.
    EXPECT_EQ(with(&HookEventRow::installed).size(), 12u);
    // Installed events without an http hook keep a command hook.
    S command_only;
    for (const HookEventRow& r : hook_event_rows())
        if (r.installed && !r.http_hook) command_only.emplace(r.name);
    EXPECT_EQ(command_only, (S{"Notification", "SessionStart"}));
    EXPECT_TRUE(hook_event_flag("PreCompact", &HookEventRow::reads_transcript));
    EXPECT_FALSE(hook_event_flag("PreToolUse", &HookEventRow::reads_transcript));
}

}  // namespace
}  // namespace tavri
