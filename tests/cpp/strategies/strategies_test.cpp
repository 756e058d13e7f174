/*
 * Checks the catalogue of fourteen strategies: each one built by name through the factory, with
 * the name and priority it reports. Hand-made findings for "agent-1" are offered to every strategy
 * directly, and the test compares which ones answer and, for chosen ones, the intervention's debug
 * text (with random checkpoint UUIDs masked), the reasoning and the confidence. Further tests pin
 * acceptance thresholds, how compaction picks a layer, and the format of checkpoint ids. The last
 * test registers all strategies plus a FixedFinding detector in a PluginRegistry, runs one
 * Pipeline cycle, and checks that only the highest-priority answering strategy's intervention
 * comes out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tavri/core/intervention.h"
#include "tavri/engine/factory.h"
#include "tavri/engine/pipeline.h"
#include "tavri/strategies/strategies.h"

namespace tavri {
namespace {

// Every strategy the factory knows, built by the factory, in catalogue order.
std::vector<StrategyPtr> all_from_factory() {
    // Builds fresh instances on every call. A name the factory cannot build fails the test through
    // EXPECT but is skipped, so the remaining strategies are still returned.
    std::vector<StrategyPtr> v;
    for (const char* name : catalogue_strategies()) {
        auto s = make_strategy(name);
        EXPECT_TRUE(s) << name;
        if (s) v.push_back(std::move(s));
    }
    return v;
}

// A detector that reports one given finding in every cycle.
class FixedFinding final : public Detector {
public:
    // The finding is stored once and copied out on every detect call.
    explicit FixedFinding(DetectedIssue d) : finding_(std::move(d)) {}
    std::string name() const override { return "fixed"; }
    std::string description() const override { return "reports one given finding"; }
    // Ignores both the agent id and the observations, so every pipeline cycle sees exactly one
    // finding.
    std::vector<DetectedIssue> detect(std::string_view, const std::vector<Observation>&) const override {
        return {finding_};
    }

private:
    DetectedIssue finding_;
};

std::string mask_uuids(std::string s) {
    // Matches the lowercase 8-4-4-4-12 hex form and is compiled once because it is static. Every
    // match becomes "<uuid>", so debug text holding a fresh checkpoint id can still be compared
    // exactly.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(s, uuid, "<uuid>");
}

// The agent id is fixed at "agent-1", the id the pipeline test cycles on. Members not set here
// keep their defaults.
DetectedIssue issue(IssueCategory c, Severity s, double confidence, std::string description) {
    DetectedIssue d;
    d.agent_id = "agent-1";
    d.category = std::move(c);
    d.severity = s;
    d.confidence = confidence;
    d.description = std::move(description);
    // Suggestions must not influence any strategy; give one that would
    // mislead if they did.
    d.suggested_strategies = {"circuit_break"};
    return d;
}

// These descriptions reappear word for word inside the expected debug texts and reasoning, because
// strategies quote the finding's description.
const std::string kLoopDesc = "Agent called 'Bash' 4 times in 10 turns — possible loop";
const std::string kLeakDesc = "Agent output contains a AWS access key — possible secret leak";
const std::string kMismatchDesc = "Complex task 'refactor' assigned to cheap model gpt-4o-mini";

DetectedIssue loop_warning() { return issue(cat::Loop{"Bash", 4, 4}, Severity::Warning, 1.0, kLoopDesc); }
DetectedIssue secret_leak() { return issue(cat::SecretLeak{"AWS access key"}, Severity::Critical, 1.0, kLeakDesc); }
// The third StaleContext member is always 0 here. Pressure and confidence are passed separately,
// since compact reads the pressure while pause and nudge react to the confidence.
DetectedIssue stale(std::string path, double pressure, Severity s, double conf, std::string desc) {
    return issue(cat::StaleContext{std::move(path), pressure, 0}, s, conf, std::move(desc));
}
DetectedIssue mismatch() {
    // The third ModelMismatch member is the model that escalate later names as new_model in the
    // model mismatch case.
    return issue(cat::ModelMismatch{"complex", "gpt-4o-mini", "claude-opus-x"}, Severity::Warning, 0.85,
                 kMismatchDesc);
}

TEST(Strategies, NamesAndPriorities) {
    // Expected name and priority for each strategy. compact and diversify share priority 20.
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"nudge", 10},  {"compact", 20},   {"pause", 30},     {"escalate", 25},   {"replace", 45},
        {"reroute", 22}, {"rollback", 28}, {"diversify", 20}, {"fork", 18},       {"interject", 35},
        {"isolate", 50}, {"quarantine", 40}, {"degrade", 15}, {"circuit_break", 100}};
    // The table must have as many entries as the catalogue, so no strategy goes unchecked.
    ASSERT_EQ(catalogue_strategies().size(), expected.size());
    for (const auto& [name, priority] : expected) {
        auto s = make_strategy(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->name(), name);
        EXPECT_EQ(s->priority(), priority) << name;
    }
}

// One spot check of an answer: the whole published debug text (UUIDs
// masked), the reasoning and the confidence.
struct Spot {
    std::string strategy;
    // The whole debug_text of the intervention, compared after mask_uuids.
    std::string debug;
    std::string reasoning;
    double confidence;
};

struct OfferCase {
    std::string label;
    DetectedIssue finding;
    // The exact set of strategies expected to answer; spots then checks the output of only some of
    // them.
    std::set<std::string> answering;
    std::vector<Spot> spots;
};

TEST(Strategies, WhoAnswersWhat) {
    // Patterns these cases pin: replace, interject, rollback, escalate, reroute, fork, degrade and
    // nudge answer every finding. Pause answers only at confidence 0.9 or above or at Critical, so
    // the 0.85, 0.5 and 0.8 cases leave it out. Nudge reports 0.8 times the finding's confidence,
    // for example 0.9 × 0.8. Compact picks Microcompact at 0.9 and 0.95, Snip at 0.85 and Budget
    // at 0.
    const std::vector<OfferCase> cases = {
        {"warning loop on Bash",
         loop_warning(),
         {"replace", "interject", "pause", "rollback", "escalate", "reroute", "fork", "degrade", "nudge"},
         {{"nudge",
           "Nudge { message: \"Note: You've called 'Bash' multiple times without progress. Consider trying a "
           "different approach or proceeding with what you've already found.\", reason: \"" +
               kLoopDesc + "\" }",
           "Injecting gentle hint for issue: " + kLoopDesc, 0.8},
          {"replace",
           "Replace { context_summary: \"Previous agent failed: " + kLoopDesc +
               "\", new_model: Some(\"claude-opus-4-8\") }",
           "Replacing failed agent: " + kLoopDesc, 0.85},
          {"fork", "Fork { count: 2, subtasks: [\"implement\", \"verify\"] }",
           "Forking for parallel execution: " + kLoopDesc, 0.7},
          {"pause", "Pause { reason: \"" + kLoopDesc + "\", checkpoint_id: <uuid> }",
           "Pausing for human review: " + kLoopDesc, 1.0},
          {"rollback", "Rollback { checkpoint_id: <uuid>, reason: \"" + kLoopDesc + "\" }",
           "Rolling back: " + kLoopDesc, 1.0},
          {"escalate",
           "Escalate { new_model: Some(\"claude-sonnet-4-6\"), budget_increase: Some(50000), reason: \"" +
               kLoopDesc + "\" }",
           "Escalating resources for: " + kLoopDesc, 1.0},
          {"interject",
           "Interject { message: \"STOP. The harness detected: " + kLoopDesc +
               ". Change your approach immediately.\", reason: \"" + kLoopDesc + "\" }",
           "Strong interjection for: " + kLoopDesc, 1.0},
          {"reroute", "Reroute { to_node: \"verify\", reason: \"" + kLoopDesc + "\" }",
           "Rerouting agent: " + kLoopDesc, 1.0},
          {"degrade", "Degrade { level: Mild }", "Degrading to reduce cost: " + kLoopDesc, 1.0}}},
        {"critical secret leak",
         secret_leak(),
         {"circuit_break", "isolate", "replace", "quarantine", "interject", "pause", "rollback", "escalate",
          "reroute", "fork", "degrade", "nudge"},
         {{"circuit_break",
           "CircuitBreak { reason: \"Critical issue detected: " + kLeakDesc + " (confidence: 100%)\" }",
           "Emergency stop triggered by Critical severity " + kLeakDesc + " issue", 1.0},
          {"isolate", "Isolate { level: FullSandbox, reason: \"" + kLeakDesc + "\" }",
           "Isolating agent: " + kLeakDesc, 1.0},
          {"quarantine", "Quarantine { reason: \"" + kLeakDesc + "\" }", "Quarantining output: " + kLeakDesc,
           1.0},
          {"nudge",
           "Nudge { message: \"Note: The harness detected: " + kLeakDesc +
               ". Consider adjusting your approach.\", reason: \"" + kLeakDesc + "\" }",
           "Injecting gentle hint for issue: " + kLeakDesc, 0.8}}},
        {"stale context pressure 0.9",
         stale("n/a", 0.9, Severity::Warning, 0.9, "Context pressure at 90% — compaction needed"),
         {"replace", "interject", "pause", "rollback", "escalate", "reroute", "compact", "fork", "degrade",
          "nudge"},
         {{"compact", "Compact { target_ratio: 0.6, layer: Microcompact }",
           "Context pressure at 90%, applying Microcompact compaction to reach 60%", 0.9},
          {"nudge",
           "Nudge { message: \"Note: 'n/a' is already in your context. You don't need to re-read it. Proceed "
           "with the information you already have.\", reason: \"Context pressure at 90% — compaction needed\" }",
           "Injecting gentle hint for issue: Context pressure at 90% — compaction needed", 0.9 * 0.8}}},
        // Confidence below 0.9 and not Critical: pause stays out.
        {"stale context pressure exactly 0.85",
         stale("n/a", 0.85, Severity::Warning, 0.85, "Context pressure at 85% — compaction needed"),
         {"replace", "interject", "rollback", "escalate", "reroute", "compact", "fork", "degrade", "nudge"},
         {{"compact", "Compact { target_ratio: 0.6, layer: Snip }",
           "Context pressure at 85%, applying Snip compaction to reach 60%", 0.85}}},
        {"stale context pressure exactly 0.95",
         stale("n/a", 0.95, Severity::Warning, 0.95, "Context pressure at 95% — compaction needed"),
         {"replace", "interject", "pause", "rollback", "escalate", "reroute", "compact", "fork", "degrade",
          "nudge"},
         {{"compact", "Compact { target_ratio: 0.6, layer: Microcompact }",
           "Context pressure at 95%, applying Microcompact compaction to reach 60%", 0.95}}},
        {"stale context re-read file",
         stale("src/main.rs", 0.0, Severity::Error, 1.0, "File 'src/main.rs' read 6 times — context may be stale"),
         {"isolate", "replace", "interject", "pause", "rollback", "escalate", "reroute", "compact", "fork",
          "degrade", "nudge"},
         {{"compact", "Compact { target_ratio: 0.6, layer: Budget }",
           "Context pressure at 0%, applying Budget compaction to reach 60%", 1.0},
          {"isolate",
           "Isolate { level: ToolRestrict, reason: \"File 'src/main.rs' read 6 times — context may be stale\" }",
           "Isolating agent: File 'src/main.rs' read 6 times — context may be stale", 1.0},
          {"nudge",
           "Nudge { message: \"Note: 'src/main.rs' is already in your context. You don't need to re-read it. "
           "Proceed with the information you already have.\", reason: \"File 'src/main.rs' read 6 times — "
           "context may be stale\" }",
           "Injecting gentle hint for issue: File 'src/main.rs' read 6 times — context may be stale", 0.8}}},
        {"model mismatch",
         mismatch(),
         {"replace", "interject", "rollback", "escalate", "reroute", "fork", "degrade", "nudge"},
         {{"escalate",
           "Escalate { new_model: Some(\"claude-opus-x\"), budget_increase: Some(50000), reason: \"" +
               kMismatchDesc + "\" }",
           "Escalating resources for: " + kMismatchDesc, 0.85}}},
        {"variety collapse",
         issue(cat::VarietyCollapse{0.9, 3}, Severity::Warning, 0.5, "3 agents near-identical (90%)"),
         {"replace", "interject", "rollback", "escalate", "reroute", "diversify", "fork", "degrade", "nudge"},
         {{"diversify",
           "Diversify { alternative_approach: \"Try a completely different approach. MVP-first → Risk-first → "
           "User-first\" }",
           "Forcing diverse strategies: 3 agents near-identical (90%)", 0.5}}},
        {"accuracy risk",
         issue(cat::AccuracyRisk{{"no_tests"}}, Severity::Warning, 0.8, "Code generated but no tests executed"),
         {"replace", "interject", "rollback", "escalate", "reroute", "fork", "degrade", "nudge"},
         {{"nudge",
           "Nudge { message: \"Note: You've generated code but haven't run the tests yet. Run the tests before "
           "proceeding to the next step.\", reason: \"Code generated but no tests executed\" }",
           "Injecting gentle hint for issue: Code generated but no tests executed", 0.8 * 0.8}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, StrategyResult> answers;
        // Every case gets freshly built strategies. One that returns no result is left out of
        // answers, and one that answers must report its own name and priority.
        for (const auto& s : all_from_factory()) {
            auto r = s->evaluate(c.finding);
            if (!r) continue;
            EXPECT_EQ(r->strategy_name, s->name());
            EXPECT_EQ(r->priority, s->priority()) << s->name();
            answers.emplace(s->name(), std::move(*r));
        }
        std::set<std::string> got;
        for (const auto& [n, _] : answers) got.insert(n);
        // The set must match exactly, so an extra answer fails as much as an absent one.
        EXPECT_EQ(got, c.answering);
        for (const auto& spot : c.spots) {
            SCOPED_TRACE(spot.strategy);
            auto it = answers.find(spot.strategy);
            // ASSERT returns from the whole test body, so an absent spot strategy also skips the
            // remaining cases.
            ASSERT_NE(it, answers.end());
            EXPECT_EQ(mask_uuids(debug_text(it->second.intervention)), spot.debug);
            EXPECT_EQ(it->second.reasoning, spot.reasoning);
            // EXPECT_DOUBLE_EQ allows a few ULPs, so a product such as 0.9 * 0.8 compares equal
            // however the strategy computes it.
            EXPECT_DOUBLE_EQ(it->second.confidence, spot.confidence);
        }
    }
}

TEST(Strategies, AcceptanceBounds) {
    struct Case {
        std::string strategy;
        DetectedIssue finding;
        bool answers;
    };
    // Edge cases: the pause threshold is inclusive at 0.9 (0.8999 is refused) and Critical
    // overrides it even at 0.1. circuit_break needs Critical and still refuses PromptInjection.
    // quarantine takes ComplianceGap even at Info 0.1 but not PromptInjection. isolate takes a
    // Loop only at Error.
    const std::vector<Case> cases = {
        {"pause", issue(cat::GoalDrift{0.3}, Severity::Warning, 0.9, "d"), true},
        {"pause", issue(cat::GoalDrift{0.3}, Severity::Warning, 0.8999, "d"), false},
        {"pause", issue(cat::GoalDrift{0.3}, Severity::Error, 0.5, "d"), false},
        {"pause", issue(cat::GoalDrift{0.3}, Severity::Critical, 0.1, "d"), true},
        {"circuit_break", issue(cat::ComplianceGap{"no audit"}, Severity::Critical, 1.0, "d"), true},
        {"circuit_break", issue(cat::SecretLeak{"key"}, Severity::Error, 1.0, "d"), false},
        {"circuit_break", issue(cat::PromptInjection{"ignore previous"}, Severity::Critical, 1.0, "d"), false},
        {"quarantine", issue(cat::ComplianceGap{"no audit"}, Severity::Info, 0.1, "d"), true},
        {"quarantine", issue(cat::PromptInjection{"x"}, Severity::Critical, 1.0, "d"), false},
        {"isolate", issue(cat::Loop{"Bash", 4, 4}, Severity::Info, 1.0, "d"), false},
        {"isolate", issue(cat::Loop{"Bash", 4, 4}, Severity::Warning, 1.0, "d"), false},
        {"isolate", issue(cat::Loop{"Bash", 8, 8}, Severity::Error, 1.0, "d"), true},
        {"compact", issue(cat::ResourceExhaustion{"memory", 99}, Severity::Error, 1.0, "d"), false},
        {"diversify", issue(cat::GoalDrift{0.1}, Severity::Warning, 0.9, "d"), false},
    };
    std::map<std::string, StrategyPtr> by_name;
    // map::at below throws for a name that is absent, which fails the test instead of
    // dereferencing null.
    for (const auto& s : all_from_factory()) by_name[s->name()] = s;
    for (const auto& c : cases) {
        auto r = by_name.at(c.strategy)->evaluate(c.finding);
        // On failure, prints the strategy, the category name, the severity and the confidence.
        EXPECT_EQ(r.has_value(), c.answers)
            << c.strategy << " on " << category_name(c.finding.category) << " " << to_string(c.finding.severity)
            << " " << c.finding.confidence;
    }
}

TEST(Strategies, IsolateRestrictsTheToolALoopNames) {
    const StrategyPtr isolate = make_isolate_strategy();
    // Takes the tool member of the Isolate intervention that the strategy returns for the finding.
    auto tool_of = [&](const DetectedIssue& f) { return std::get<iv::Isolate>(isolate->evaluate(f)->intervention).tool; };
    // The tool comes from the Loop category's tool name, "Bash", not from the 'Read' quoted in the
    // description.
    EXPECT_EQ(tool_of(issue(cat::Loop{"Bash", 8, 8}, Severity::Error, 1.0, "Loop detected: 'Read' quoted")), "Bash");
    // A name quoted in another finding's text is no tool.
    EXPECT_EQ(tool_of(issue(cat::StaleContext{}, Severity::Error, 1.0, "File 'a.rs' read 6 times")), std::nullopt);
}

TEST(Strategies, CompactionLayerFollowsPressureAndTarget) {
    struct Case {
        double target, pressure;
        CompressionLayer layer;
        std::string reasoning;
    };
    // Pressure up to 0.7 keeps Budget, 0.71 already gives Snip, and 0.96 and above give
    // Autocompact. The target is passed through unchanged and is shown as a percentage in the
    // reasoning.
    const std::vector<Case> cases = {
        {0.6, 0.0, CompressionLayer::Budget, "Context pressure at 0%, applying Budget compaction to reach 60%"},
        {0.6, 0.7, CompressionLayer::Budget, "Context pressure at 70%, applying Budget compaction to reach 60%"},
        {0.6, 0.71, CompressionLayer::Snip, "Context pressure at 71%, applying Snip compaction to reach 60%"},
        {0.5, 0.96, CompressionLayer::Autocompact,
         "Context pressure at 96%, applying Autocompact compaction to reach 50%"},
        {0.45, 1.0, CompressionLayer::Autocompact,
         "Context pressure at 100%, applying Autocompact compaction to reach 45%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pressure);
        // Confidence 0.5 at Warning still gets an answer, so compact has no confidence floor in
        // these cases.
        auto r = make_compact_strategy(c.target)->evaluate(stale("n/a", c.pressure, Severity::Warning, 0.5, "d"));
        ASSERT_TRUE(r);
        const auto& compact = std::get<iv::Compact>(r->intervention);
        EXPECT_EQ(compact.layer, c.layer);
        EXPECT_DOUBLE_EQ(compact.target_ratio, c.target);
        EXPECT_EQ(r->reasoning, c.reasoning);
    }
}

TEST(Strategies, CheckpointsAreFreshVersion4Uuids) {
    const auto finding = secret_leak();
    // Returns the checkpoint id from a Pause or a Rollback. If the strategy does not answer, the
    // empty string makes the size assertion fail.
    auto checkpoint = [&](const StrategyPtr& s) {
        auto r = s->evaluate(finding);
        EXPECT_TRUE(r);
        if (!r) return std::string();
        if (auto* p = std::get_if<iv::Pause>(&r->intervention)) return p->checkpoint_id.str();
        return std::get<iv::Rollback>(r->intervention).checkpoint_id.str();
    };
    for (const auto& s : {make_pause_strategy(), make_rollback_strategy()}) {
        SCOPED_TRACE(s->name());
        // Two evaluations of the same finding must give different ids, so each answer mints a
        // fresh id.
        const std::string a = checkpoint(s), b = checkpoint(s);
        ASSERT_EQ(a.size(), 36u);
        EXPECT_NE(a, b);
        // In the canonical UUID text, index 14 holds the version digit (4) and index 19 the
        // variant digit, which must be 8, 9, a or b.
        EXPECT_EQ(a[14], '4');
        EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    }
}

// A pipeline offers a finding from the highest priority down and takes the
// first answer; with all fourteen registered by the factory, replace
// shadows every mild finding and isolate or circuit break take the grave
// ones.
TEST(Strategies, RoutingThroughAllFourteen) {
    PluginRegistry strategies_only;
    const auto catalogue = catalogue_strategies();
    const std::vector<std::string> names(catalogue.begin(), catalogue.end());
    // A registry holding only strategies, which strategies() lists from the highest priority to
    // the lowest: 100 for circuit_break down to 10 for nudge. Of the tied pair at 20, compact is
    // expected before diversify.
    register_strategies(strategies_only, names);
    std::vector<std::string> order;
    for (const auto& s : strategies_only.strategies()) order.push_back(s->name());
    EXPECT_EQ(order, (std::vector<std::string>{"circuit_break", "isolate", "replace", "quarantine", "interject",
                                               "pause", "rollback", "escalate", "reroute", "compact", "diversify",
                                               "fork", "degrade", "nudge"}));

    struct Case {
        DetectedIssue finding;
        std::string strategy;
        std::string debug;
    };
    // replace (45) outranks every other strategy that answers mild findings. Error findings go to
    // isolate (50), and circuit_break (100) wins only for the critical leak and compliance gap. A
    // Critical RunawayCost lands on isolate, so circuit_break does not answer that category.
    const std::vector<Case> cases = {
        {issue(cat::Loop{"Bash", 4, 4}, Severity::Info, 0.2, "loop"), "replace",
         "Replace { context_summary: \"Previous agent failed: loop\", new_model: Some(\"claude-opus-4-8\") }"},
        {stale("n/a", 0.9, Severity::Warning, 0.9, "pressure"), "replace",
         "Replace { context_summary: \"Previous agent failed: pressure\", new_model: Some(\"claude-opus-4-8\") }"},
        {issue(cat::SecretLeak{"key"}, Severity::Warning, 1.0, "leak"), "replace",
         "Replace { context_summary: \"Previous agent failed: leak\", new_model: Some(\"claude-opus-4-8\") }"},
        {issue(cat::VarietyCollapse{0.9, 3}, Severity::Warning, 0.9, "same"), "replace",
         "Replace { context_summary: \"Previous agent failed: same\", new_model: Some(\"claude-opus-4-8\") }"},
        {issue(cat::Deadlock{{"a", "b"}, 61}, Severity::Error, 1.0, "Deadlock: a↔b (61s)"), "isolate",
         "Isolate { level: ToolRestrict, reason: \"Deadlock: a↔b (61s)\" }"},
        {issue(cat::SecretLeak{"key"}, Severity::Error, 1.0, "leak"), "isolate",
         "Isolate { level: ToolRestrict, reason: \"leak\" }"},
        {secret_leak(), "circuit_break",
         "CircuitBreak { reason: \"Critical issue detected: " + kLeakDesc + " (confidence: 100%)\" }"},
        {issue(cat::ComplianceGap{"pii"}, Severity::Critical, 0.5, "Compliance gap: pii"), "circuit_break",
         "CircuitBreak { reason: \"Critical issue detected: Compliance gap: pii (confidence: 50%)\" }"},
        {issue(cat::RunawayCost{3.0}, Severity::Critical, 1.0, "runaway"), "isolate",
         "Isolate { level: FullSandbox, reason: \"runaway\" }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finding.description);
        // A fresh registry per case, so FixedFinding detectors from earlier cases do not pile up.
        auto registry = std::make_shared<PluginRegistry>();
        register_strategies(*registry, names);
        registry->register_detector(std::make_shared<FixedFinding>(c.finding));
        Pipeline pipeline(registry, false);
        const auto chosen = pipeline.cycle("agent-1");
        // Many strategies answer each of these findings, yet the cycle returns one intervention,
        // the first answer from the top.
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(debug_text(chosen[0]), c.debug);
        // The last history entry records only the winning strategy's result.
        const auto& results = pipeline.history().back().strategy_results;
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].strategy_name, c.strategy);
    }
}

}  // namespace
}  // namespace tavri
