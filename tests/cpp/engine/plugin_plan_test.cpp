// A plug-in plan is worked out once and instantiated for every use; each use
// must answer exactly as a registry built afresh would: the same plug-ins in
// the same order, nothing one use saw reaching the next.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/intervention.h"
#include "tavri/core/time.h"
#include "tavri/core/observation_window.h"
#include "tavri/engine/factory.h"
#include "tavri/engine/plugin_plan.h"
#include "tavri/engine/plugin_table.h"

using namespace tavri;

namespace {

PluginRegistry everything() {
    PluginRegistry r;
    register_observers(r, default_observer_names());
    register_detectors(r, default_detector_names());
    register_strategies(r, default_strategy_names());
    return r;
}

template <class Ptr>
std::vector<std::string> names(const std::vector<Ptr>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p->name());
    return out;
}

std::string describe(const std::vector<DetectedIssue>& issues) {
    std::string out;
    for (const auto& i : issues)
        out += fmt::format("{}|{}|{}|{}\n", category_name(i.category), to_string(i.severity), i.confidence,
                           i.description);
    return out;
}

// Observations that make most detectors speak: files read again and again,
// pressure, costs rising, a write without tests, a task on a small model.
ObservationWindow busy_window() {
    ObservationWindow w;
    for (int round = 0; round < 3; ++round) {
        w.push({{"file_path", "a.py"}, {"file_reference", "no/such/file.py"}, {"cost_per_turn", 0.01 * (round + 1)}});
        w.push({{"context_pressure", 0.9 + 0.03 * round}, {"cost_per_turn", 1.0 * (round + 1)}});
        w.push({{"tool", "write"}, {"task", "Refactor the parser"}, {"model", "claude-haiku"}, {"quality_score", 0.2}});
        w.push({{"file_path", "b.py"}, {"content", "same output"}, {"agent_output", "same output"}});
    }
    return w;
}

// An intervention's text with its random ids (a rollback's checkpoint, new
// for every answer) blanked out.
std::string without_ids(const Intervention& i) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(debug_text(i), uuid, "<id>");
}

}  // namespace

TEST(PluginPlan, EachUseHasTheRegistrysPluginsInItsOrderWithNewObservers) {
    const PluginRegistry reference = everything();
    const PluginPlan plan(everything());
    const auto a = plan.make_observers();
    const auto b = plan.make_observers();
    EXPECT_EQ(names(a), names(reference.observers()));
    EXPECT_EQ(names(plan.make_detectors()), names(reference.detectors()));
    EXPECT_EQ(names(plan.strategies().strategies()), names(reference.strategies()));

    // Two uses see one event alike; an instance asked twice would not
    // (every watcher counts what it saw), which is why each use gets its own.
    const AgentEvent end = ev::ToolCallEnd{"root", "Bash", ToolResult{"ok", true, 1200, 40}, now_utc()};
    bool any_state = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i]->name());
        EXPECT_NE(a[i].get(), b[i].get());
        const auto first = a[i]->observe(end);
        EXPECT_EQ(first, b[i]->observe(end));
        any_state = any_state || a[i]->observe(end) != first;
    }
    EXPECT_TRUE(any_state);

    // Detectors keeping state are new for each use, the others shared.
    const auto d1 = plan.make_detectors();
    const auto d2 = plan.make_detectors();
    for (std::size_t i = 0; i < d1.size(); ++i) {
        SCOPED_TRACE(d1[i]->name());
        EXPECT_EQ(d1[i].get() == d2[i].get(), d1[i]->name() != "stale_context");
    }
}

// The plan shares every detector and strategy whose row does not say it
// keeps state: each must answer the same thing again when asked again.
TEST(PluginPlan, PluginsSharedByEveryUseAnswerAlikeWhenAskedAgain) {
    const ObservationWindow w = busy_window();
    std::vector<DetectedIssue> findings;
    for (const auto& row : detector_rows()) {
        SCOPED_TRACE(std::string(row.name));
        const DetectorPtr d = row.make();
        auto first = d->detect_window("a", w);
        const std::string again = describe(d->detect_window("a", w));
        if (row.keeps_state)
            EXPECT_NE(describe(first), again);  // the flag is needed
        else
            EXPECT_EQ(describe(first), again);
        for (auto& f : first) findings.push_back(std::move(f));
    }
    ASSERT_GT(findings.size(), 5u);
    for (const auto& row : strategy_rows()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_FALSE(row.keeps_state);
        const StrategyPtr s = row.make();
        for (const DetectedIssue& f : findings) {
            const auto r1 = s->evaluate(f);
            const auto r2 = s->evaluate(f);
            ASSERT_EQ(r1.has_value(), r2.has_value());
            if (r1) {
                EXPECT_EQ(without_ids(r1->intervention), without_ids(r2->intervention));
                EXPECT_EQ(r1->priority, r2->priority);
                EXPECT_EQ(r1->reasoning, r2->reasoning);
            }
        }
    }
}
