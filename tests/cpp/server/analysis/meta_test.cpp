// Weakness analysis and rule-edit proposals over constructed sessions: the
// figures that session files cannot carry (tool statistics, context
// pressure, detection lists) are set directly on the records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavri/server/analysis/meta.h"

using namespace tavri;
using namespace tavri::server;

namespace {

// Figures of a hand-made session, in aggregate order: id, status, calls, errors, detections,
// interventions, pressure. The cases below fill them by position, so {"s", Completed, 0, 0, 4, 1}
// means four detections and one intervention.
struct Shape {
    std::string id;
    SessionStatus status = SessionStatus::Completed;
    std::uint64_t calls = 0, errors = 0;
    std::size_t detections = 0, interventions = 0;
    std::vector<double> pressure;
};

// Builds a record shaped the way the store keeps one. All tool calls and errors land on the single
// tool "Bash", and a zero count leaves its map without that entry.
SessionState make_session(const Shape& sh) {
    SessionState s = SessionState::create(sh.id, "task", "claude-code", "claude-code", now_utc());
    s.status = sh.status;
    if (sh.calls) s.tool_counts["Bash"] = sh.calls;
    if (sh.errors) s.tool_errors["Bash"] = sh.errors;
    // The analysis reads only how many detection and intervention entries there are, so each entry
    // carries just a placeholder member.
    for (std::size_t i = 0; i < sh.detections; ++i) s.detections.push_back(Json{{"category", "loop"}});
    for (std::size_t i = 0; i < sh.interventions; ++i) s.interventions.push_back(Json{{"action", "x"}});
    s.context_pressure_history = sh.pressure;
    // Snapshots the counts the way the store does after every write, since the figures are taken
    // from the record as stored.
    s.stored = s.counts();  // as the store keeps them
    return s;
}

// Reduces a Shape to the figures the analysis functions take. It goes through make_session, so the
// same conversion applies as for stored sessions.
meta::SessionFigures figures(const Shape& sh) { return meta::figures_of(make_session(sh)); }

// Flattens each record to "pattern|severity|detail", so a case can compare a whole list of
// findings, order included, in one assertion.
std::vector<std::string> describe(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r["pattern"].get<std::string>() + "|" + r["severity"].get<std::string>() + "|" +
                      r["detail"].get<std::string>());
    return out;
}

}  // namespace

// Each case sits just on or across one rule's threshold. An error rate of exactly 0.3 yields
// nothing while 0.5 warns; 11 calls without detections report but 10 do not; a mean pressure of
// 0.85 is info and above it a warning; four detections flag a gap only once there is at least one
// intervention.
TEST(Meta, WeaknessRulesAtTheirBoundaries) {
    struct Case {
        const char* name;
        Shape shape;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"errors without calls", {"s", SessionStatus::Completed, 0, 2},
         {"high_tool_error_rate|critical|200% tool error rate (2 errors / 0 calls)"}},
        {"rate exactly 0.3", {"s", SessionStatus::Completed, 10, 3}, {}},
        {"rate exactly 0.5", {"s", SessionStatus::Completed, 10, 5},
         {"high_tool_error_rate|warning|50% tool error rate (5 errors / 10 calls)"}},
        {"11 calls, no detections", {"s", SessionStatus::Completed, 11, 0},
         {"undetected_issues|info|11 tool calls with 0 detections \u2014 detectors may be too lenient"}},
        {"10 calls, no detections", {"s", SessionStatus::Completed, 10, 0}, {}},
        {"mean pressure 0.85", {"s", SessionStatus::Completed, 0, 0, 0, 0, {0.85}},
         {"high_context_pressure|info|Avg context pressure: 85%"}},
        {"mean pressure above 0.85", {"s", SessionStatus::Completed, 0, 0, 0, 0, {0.9, 0.9}},
         {"high_context_pressure|warning|Avg context pressure: 90%"}},
        {"mean pressure 0.7", {"s", SessionStatus::Completed, 0, 0, 0, 0, {0.7}}, {}},
        {"4 detections, no intervention", {"s", SessionStatus::Completed, 0, 0, 4, 0}, {}},
        {"4 detections, 1 intervention", {"s", SessionStatus::Completed, 0, 0, 4, 1},
         {"intervention_gap|warning|4 detections but only 1 interventions \u2014 strategies undershooting"}},
        {"all four, in rule order", {"s", SessionStatus::Completed, 12, 6, 0, 0, {0.95}},
         {"high_tool_error_rate|warning|50% tool error rate (6 errors / 12 calls)",
          "undetected_issues|info|12 tool calls with 0 detections \u2014 detectors may be too lenient",
          "high_context_pressure|warning|Avg context pressure: 95%"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records come back in rule order: error rate first, then undetected issues, then context
        // pressure, as the last case checks.
        auto records = meta::weakness_records(figures(c.shape));
        EXPECT_EQ(describe(records), c.expected);
        // Every record, whatever its rule, counts one occurrence and carries the session id and
        // agent type of the session it came from.
        for (const auto& r : records) {
            EXPECT_EQ(r["count"], 1);
            EXPECT_EQ(r["session_id"], "s");
            EXPECT_EQ(r["agent_type"], "claude-code");
        }
    }
}

// Records are grouped by pattern in order of first appearance. Each group's severity is the
// greatest severity text under plain string comparison, not by rank, so "warning" beats "critical"
// in the first group.
TEST(Meta, GroupSeverityIsTheGreatestTextInByteOrder) {
    std::vector<Json> records = {
        Json{{"pattern", "high_tool_error_rate"}, {"severity", "critical"}, {"session_id", "a"}},
        Json{{"pattern", "undetected_issues"}, {"severity", "info"}, {"session_id", "a"}},
        Json{{"pattern", "high_tool_error_rate"}, {"severity", "warning"}, {"session_id", "b"}},
        Json{{"pattern", "undetected_issues"}, {"severity", "critical"}, {"session_id", "b"}},
        Json{{"severity", 3}, {"session_id", "c"}},  // no text pattern or severity
    };
    Json groups = meta::group_weaknesses(records);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0]["pattern"], "high_tool_error_rate");
    EXPECT_EQ(groups[0]["severity"], "warning");
    EXPECT_EQ(groups[0]["count"], 2);
    EXPECT_EQ(groups[0]["instances"][0]["session_id"], "a");
    EXPECT_EQ(groups[0]["instances"][1]["session_id"], "b");
    EXPECT_EQ(groups[1]["severity"], "info");  // "info" outranks "critical"
    // A record whose pattern and severity are not strings falls into the group "unknown", with
    // severity "info".
    EXPECT_EQ(groups[2]["pattern"], "unknown");
    EXPECT_EQ(groups[2]["severity"], "info");
}

// improve looks only at completed and failed sessions. With only a running one it reports
// not_enough_data, yet still gives the count of all sessions available.
TEST(Meta, ImproveAnalysesOnlyFinishedSessions) {
    SessionStore store;
    store.insert(make_session({"run", SessionStatus::Running, 0, 5}));
    auto sessions = meta::collect(store);
    Json idle = meta::improve(sessions);
    EXPECT_EQ(idle["status"], "not_enough_data");
    EXPECT_EQ(idle["sessions_available"], 1);
    EXPECT_EQ(idle["completed_sessions"], 0);
    EXPECT_EQ(idle["message"], "No completed sessions to analyze. Run some agent sessions first.");

    // Of the three sessions added here, "done" (2 errors over 0 calls) and "failed" (20 calls, no
    // detections) each raise one weakness. "paused" would raise one too but is not analysed, so
    // two sessions and two patterns result.
    store.insert(make_session({"done", SessionStatus::Completed, 0, 2}));
    store.insert(make_session({"failed", SessionStatus::Failed, 20, 0}));
    store.insert(make_session({"paused", SessionStatus::Paused, 20, 0}));
    Json out = meta::improve(meta::collect(store));
    EXPECT_EQ(out["status"], "completed");
    EXPECT_EQ(out["sessions_analyzed"], 2);
    EXPECT_EQ(out["weaknesses_found"], 2);
    EXPECT_EQ(out["message"], "Analyzed 2 sessions, found 2 weakness patterns");
    ASSERT_EQ(out["weaknesses"].size(), 2u);
    // No group may hold an instance of the running session, even though that session has five
    // errors.
    for (const auto& g : out["weaknesses"])
        for (const auto& r : g["instances"]) EXPECT_NE(r["session_id"], "run");
}

// The listings take every session, running or not; the running session "a" still supplies both
// weaknesses and both edits.
TEST(Meta, ListingsLookAtEverySession) {
    SessionStore store;
    Shape a{"a", SessionStatus::Running, 10, 4, 6, 2, {0.5, 0.834}};
    a.calls = 10;
    SessionState sa = make_session(a);
    // Adds a second tool's error after the snapshot, giving 4 + 1 = 5 errors over 10 calls and two
    // tools, the figures quoted in the tool_errors detail.
    sa.tool_errors["Read"] = 1;  // 5 errors over 2 tools
    store.insert(std::move(sa));
    store.insert(make_session({"b", SessionStatus::Completed, 0, 0, 5, 0, {0.8}}));
    auto sessions = meta::collect(store);

    Json w = meta::weaknesses(sessions);
    EXPECT_EQ(w["session_count"], 2);
    EXPECT_EQ(w["completed_sessions"], 1);
    // Detections add up over both sessions: 6 + 5 = 11.
    EXPECT_EQ(w["total_detections"], 11);
    EXPECT_EQ(w["total_interventions"], 2);
    ASSERT_EQ(w["total"], 2);
    EXPECT_EQ(w["weaknesses"][0],
              (Json{{"pattern", "tool_errors"}, {"session_id", "a"}, {"agent_type", "claude-code"},
                    {"detail", "5 tool errors across 2 tools"}}));
    // The spike weakness quotes the session's maximum pressure, 0.834 shown as 83%. Session "b",
    // at exactly 0.8, does not exceed 80% and adds none.
    EXPECT_EQ(w["weaknesses"][1]["pattern"], "context_pressure_spike");
    EXPECT_EQ(w["weaknesses"][1]["detail"], "Context pressure exceeded 80% (max: 83%)");

    // Called twice so the test can see that the proposals repeat while their ids are generated
    // anew on every call.
    Json e1 = meta::edits(sessions), e2 = meta::edits(sessions);
    ASSERT_EQ(e1["total"], 2);  // 0.5 error rate and 6 detections for "a"; 5 detections for "b" is none
    EXPECT_EQ(e1["edits"][0]["rule"], "tool_error_threshold");
    EXPECT_EQ(e1["edits"][0]["change"], "Lower tool error threshold from 0.2 to 0.15 for claude-code sessions");
    EXPECT_EQ(e1["edits"][0]["impact"], "high");
    EXPECT_EQ(e1["edits"][1]["rule"], "detection_budget");
    EXPECT_EQ(e1["edits"][1]["change"],
              "6 detections in one session \u2014 consider increasing intervention aggressiveness");
    EXPECT_EQ(e1["edits"][1]["impact"], "medium");
    EXPECT_EQ(e1["completed_sessions"], 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(e1["edits"][i]["rule"], e2["edits"][i]["rule"]);
        EXPECT_NE(e1["edits"][i]["id"], e2["edits"][i]["id"]);
        // Each id is a 36-character string.
        EXPECT_EQ(e1["edits"][i]["id"].get<std::string>().size(), 36u);
    }
}

// weakness_records reports 2 errors over 0 calls as a 200% critical rate, but edits proposes no
// threshold change when there are no calls.
TEST(Meta, ErrorsWithoutCallsProposeNoThresholdEdit) {
    auto sessions = std::vector<meta::SessionFigures>{figures({"s", SessionStatus::Completed, 0, 2})};
    EXPECT_EQ(meta::edits(sessions)["total"], 0);
}
