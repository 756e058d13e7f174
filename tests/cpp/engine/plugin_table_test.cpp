// The plug-in tables are the one source of the factory, the catalogues and
// the server configuration's defaults; these tests check that every view of
// them agrees, and that each view has its published order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tavri/core/findings.h"
#include "tavri/core/presets.h"
#include "tavri/engine/factory.h"
#include "tavri/engine/plugin_table.h"
#include "tavri/server/app/harness_config.h"

namespace tavri {
namespace {

template <class Ptr>
std::vector<std::string> row_names(std::span<const PluginRow<Ptr>> rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) v.emplace_back(r.name);
    return v;
}

std::vector<std::string> strings(const std::vector<const char*>& v) { return {v.begin(), v.end()}; }

// Every row builds a plug-in whose name() is the row's name, the factory
// finds it under that name, names are unique and the default ranks are a
// permutation of the row positions.
template <class Ptr, class MakeByName>
void check_rows(std::span<const PluginRow<Ptr>> rows, MakeByName make_by_name) {
    std::set<std::string> names;
    std::vector<std::size_t> ranks;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        auto made = row.make();
        ASSERT_TRUE(made);
        EXPECT_EQ(made->name(), row.name);
        auto by_name = make_by_name(row.name);
        ASSERT_TRUE(by_name);
        EXPECT_EQ(by_name->name(), row.name);
        EXPECT_NE(made, by_name) << "the factory hands out a new instance per call";
        EXPECT_TRUE(names.insert(std::string(row.name)).second) << "duplicate name";
        ranks.push_back(row.default_rank);
    }
    std::sort(ranks.begin(), ranks.end());
    for (std::size_t i = 0; i < ranks.size(); ++i) EXPECT_EQ(ranks[i], i);
}

TEST(PluginTables, EveryRowBuildsThePlugInItNames) {
    check_rows(observer_rows(), [](std::string_view n) { return make_observer(n); });
    check_rows(detector_rows(), [](std::string_view n) { return make_detector(n); });
    check_rows(strategy_rows(), [](std::string_view n) { return make_strategy(n); });
}

TEST(PluginTables, CataloguesAreTheRowsInPublishedOrder) {
    const std::vector<std::string> observers{"token",    "latency",     "cost", "accuracy", "security",
                                             "reliability", "context_quality", "orch", "comm", "compliance",
                                             "memory",   "diversity"};
    const std::vector<std::string> strategies{"nudge",     "degrade",    "fork",    "compact", "diversify",
                                              "reroute",   "escalate",   "rollback", "pause",  "interject",
                                              "quarantine", "replace",   "isolate", "circuit_break"};
    EXPECT_EQ(strings(catalogue_observers()), observers);
    EXPECT_EQ(strings(catalogue_strategies()), strategies);
    EXPECT_EQ(strings(catalogue_observers()), row_names(observer_rows()));
    EXPECT_EQ(strings(catalogue_detectors()), row_names(detector_rows()));
    EXPECT_EQ(strings(catalogue_strategies()), row_names(strategy_rows()));

    // Detectors are listed in finding-category order, one per category.
    std::vector<std::string> categories(std::begin(kCategoryNames), std::end(kCategoryNames));
    EXPECT_EQ(strings(catalogue_detectors()), categories);
}

TEST(PluginTables, ServerDefaultsHoldEveryPlugInInTheirOwnOrder) {
    const auto d = server::HarnessConfigState::defaults();
    EXPECT_EQ(d.observers, strings(catalogue_observers()));
    EXPECT_EQ(d.detectors, strings(catalogue_detectors()));
    EXPECT_EQ(d.strategies, (std::vector<std::string>{"nudge", "compact", "pause", "escalate", "fork", "reroute",
                                                      "rollback", "diversify", "isolate", "circuit_break",
                                                      "replace", "interject", "degrade", "quarantine"}));
    EXPECT_EQ(server::all_observers(), d.observers);
    EXPECT_EQ(server::all_detectors(), d.detectors);
    EXPECT_EQ(server::all_strategies(), d.strategies);
    EXPECT_EQ(default_strategy_names(), d.strategies);
}

// The constructor values the factory passes show in what the plug-ins say:
// the loop detector fires at the fourth call and names its window of 10,
// compaction aims at 60%.
TEST(PluginTables, FactoryPassesTheHarnessConstructorValues) {
    auto loop = make_detector("loop");
    ASSERT_TRUE(loop);
    std::vector<Observation> calls(3, Json{{"tool_name", "Bash"}});
    EXPECT_TRUE(loop->detect("a", calls).empty());
    calls.push_back(Json{{"tool_name", "Bash"}});
    auto found = loop->detect("a", calls);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].description, "Agent called 'Bash' 4 times in 10 turns \u2014 possible loop");

    auto compact = make_strategy("compact");
    ASSERT_TRUE(compact);
    DetectedIssue stale;
    stale.agent_id = "a";
    stale.category = cat::StaleContext{"f", 0.9, 0};
    stale.confidence = 1.0;
    auto answer = compact->evaluate(stale);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->reasoning.find("to reach 60%"), std::string::npos) << answer->reasoning;
}

// Every name a preset lists is one the factory knows, so building any
// preset registers exactly its lists.
TEST(PluginTables, EveryPresetNamesOnlyKnownPlugIns) {
    for (auto p : all_presets()) {
        SCOPED_TRACE(preset_name(p));
        for (const char* n : preset_observers(p)) EXPECT_TRUE(make_observer(n)) << n;
        for (const char* n : preset_detectors(p)) EXPECT_TRUE(make_detector(n)) << n;
        for (const char* n : preset_strategies(p)) EXPECT_TRUE(make_strategy(n)) << n;
    }
}

}  // namespace
}  // namespace tavri
