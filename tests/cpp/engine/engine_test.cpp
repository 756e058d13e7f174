#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>

#include "tavri/core/log.h"
#include "tavri/engine/factory.h"
#include "tavri/engine/mock_agent.h"
#include "tavri/engine/pipeline.h"
#include "tavri/engine/runner.h"

using namespace tavri;

namespace {

// Answers every event with {"dimension": name, "n": index-of-call}.
class CountingObserver : public Observer {
public:
    explicit CountingObserver(std::string n) : name_(std::move(n)) {}
    std::string name() const override { return name_; }
    std::string dimension() const override { return "latency"; }
    // Returns an observation for every event it is shown, holding this observer's name under
    // "dimension" and the event's tag under "tag", and bumps calls so tests can count how often
    // the pipeline asked.
    std::optional<Observation> observe(const AgentEvent& e) const override {
        ++calls;
        return Json{{"dimension", name_}, {"tag", event_tag(e)}};
    }
    // Mutable so the const observe can count; tests compare the total against observers times
    // events times cycles.
    mutable std::atomic<int> calls{0};

private:
    std::string name_;
};

// Raises one loop finding per cycle when it sees any observation.
class OneFindingDetector : public Detector {
public:
    explicit OneFindingDetector(std::string n = "loop", int per_cycle = 1) : name_(std::move(n)), per_(per_cycle) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "test"; }
    // Records how many observations it was given, so tests can see what the pipeline passed on.
    // Empty input yields no findings. Otherwise it yields per_ Loop findings whose tools are
    // "tool0", "tool1" and so on, each carrying the agent id it was called with.
    std::vector<DetectedIssue> detect(std::string_view agent_id, const std::vector<Observation>& obs) const override {
        last_seen = obs.size();
        std::vector<DetectedIssue> out;
        if (obs.empty()) return out;
        for (int i = 0; i < per_; ++i) {
            DetectedIssue d;
            d.agent_id = std::string(agent_id);
            d.category = cat::Loop{"tool" + std::to_string(i), 1, 1};
            out.push_back(d);
        }
        return out;
    }
    mutable std::size_t last_seen = 0;

private:
    std::string name_;
    int per_;
};

// Accepts findings whose tool name is in `accept` (all when empty).
class FakeStrategy : public Strategy {
public:
    FakeStrategy(std::string n, std::uint32_t p, std::vector<std::string> accept = {}, bool decline_all = false)
        : name_(std::move(n)), p_(p), accept_(std::move(accept)), decline_(decline_all) {}
    std::string name() const override { return name_; }
    std::uint32_t priority() const override { return p_; }
    // Counts every call. A declining strategy answers nothing. Otherwise the finding's tool must
    // be in accept_, unless accept_ is empty. The answer is a Nudge whose message is "name:tool"
    // at this strategy's priority, so tests can tell which strategy answered which finding.
    std::optional<StrategyResult> evaluate(const DetectedIssue& d) const override {
        ++calls;
        if (decline_) return std::nullopt;
        // std::get throws if the category is not a Loop, so this strategy only works with findings
        // from OneFindingDetector.
        const auto& tool = std::get<cat::Loop>(d.category).tool;
        if (!accept_.empty() && std::find(accept_.begin(), accept_.end(), tool) == accept_.end()) return std::nullopt;
        return StrategyResult{name_, iv::Nudge{name_ + ":" + tool, "r"}, p_, 1.0, "ok"};
    }
    mutable int calls = 0;

private:
    std::string name_;
    std::uint32_t p_;
    std::vector<std::string> accept_;
    bool decline_;
};

// The delta's text is the call index, which lets tests see exactly which events the bus buffer
// kept.
AgentEvent think(int i) { return ev::ThinkingDelta{"a", std::to_string(i), now_utc()}; }

// Captures the project's log records for one test.
struct LogCapture {
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Adds the capture sink to the project logger for this object's lifetime, so log text can be
    // searched with out.str().
    LogCapture() { log::logger()->sinks().push_back(sink); }
    // Removes the last sink, so captures must nest and no other sink may be added while one is
    // alive.
    ~LogCapture() { log::logger()->sinks().pop_back(); }
};

}  // namespace

TEST(Registry, ReplacesByNameAndSortsStrategiesStably) {
    PluginRegistry r;
    r.register_observer(std::make_shared<CountingObserver>("x"));
    auto later = std::make_shared<CountingObserver>("x");
    r.register_observer(later);
    ASSERT_EQ(r.observers().size(), 1u);
    EXPECT_EQ(r.observers()[0], later);

    // Ties keep registration order while higher priorities come first. So d(90), b(50), then a and
    // c (both 10) in the order they were added, giving "dbac".
    for (auto [n, p] : std::vector<std::pair<const char*, std::uint32_t>>{{"a", 10}, {"b", 50}, {"c", 10}, {"d", 90}})
        r.register_strategy(std::make_shared<FakeStrategy>(n, p));
    std::string order;
    for (auto& s : r.strategies()) order += s->name();
    EXPECT_EQ(order, "dbac");

    // observers() hands back a vector that a later registration does not change, as the size check
    // below requires.
    auto snapshot = r.observers();
    r.register_observer(std::make_shared<CountingObserver>("y"));
    EXPECT_EQ(snapshot.size(), 1u);

    // Detectors are keyed by name the same way: the later one stays.
    r.register_detector(std::make_shared<OneFindingDetector>("loop"));
    auto later_detector = std::make_shared<OneFindingDetector>("loop");
    r.register_detector(later_detector);
    ASSERT_EQ(r.detectors().size(), 1u);
    EXPECT_EQ(r.detectors()[0], later_detector);
}

// Each unknown name logs a warning containing an em dash and is skipped, while known names in the
// same list are still registered.
TEST(Factory, UnknownNamesWarnAndAreSkipped) {
    LogCapture cap;
    PluginRegistry r;
    register_detectors(r, {"loop", "frobnicate"});
    ASSERT_EQ(r.detector_count(), 1u);
    EXPECT_EQ(r.detectors()[0]->name(), "loop");
    EXPECT_NE(cap.out.str().find("Unknown detector 'frobnicate' \u2014 skipping"), std::string::npos) << cap.out.str();
    // "Token" is rejected even though the catalogue lists "token", so names are matched
    // case-sensitively.
    register_observers(r, {"Token"});
    EXPECT_NE(cap.out.str().find("Unknown observer 'Token' \u2014 skipping"), std::string::npos);
    register_strategies(r, {"nope"});
    EXPECT_NE(cap.out.str().find("Unknown strategy 'nope' \u2014 skipping"), std::string::npos);
    // An empty name list registers nothing and logs nothing that the test relies on.
    register_observers(r, {});
    EXPECT_EQ(r.observer_count(), 0u);
}

TEST(Factory, EveryPresetBuildsItsListsAndEveryCatalogueNameIsKnown) {
    // Each preset must register exactly as many plug-ins as it lists, which also shows that every
    // listed name is known to the factory.
    for (auto p : all_presets()) {
        auto r = build_registry_from_preset(p);
        EXPECT_EQ(r.observer_count(), preset_observers(p).size()) << preset_name(p);
        EXPECT_EQ(r.detector_count(), preset_detectors(p).size()) << preset_name(p);
        EXPECT_EQ(r.strategy_count(), preset_strategies(p).size()) << preset_name(p);
    }
    for (auto* n : catalogue_observers()) {
        auto o = make_observer(n);
        ASSERT_TRUE(o) << n;
        EXPECT_EQ(o->name(), n);
    }
    for (auto* n : catalogue_detectors()) {
        auto d = make_detector(n);
        ASSERT_TRUE(d) << n;
        EXPECT_EQ(d->name(), n);
    }
    for (auto* n : catalogue_strategies()) {
        auto s = make_strategy(n);
        ASSERT_TRUE(s) << n;
        EXPECT_EQ(s->name(), n);
    }
}

// With no events, a cycle still calls the detector with zero observations, returns no
// interventions and appends a history entry.
TEST(Pipeline, EmptyAndWindow) {
    auto reg = std::make_shared<PluginRegistry>();
    auto det = std::make_shared<OneFindingDetector>();
    reg->register_detector(det);
    Pipeline p(reg, false);
    EXPECT_EQ(p.stats(), (PipelineStats{0, 0, 0, 0}));
    EXPECT_TRUE(p.cycle("a").empty());
    EXPECT_EQ(det->last_seen, 0u);
    EXPECT_TRUE(p.history().back().observations.empty());

    // The bus keeps the newest 500 events. Feeding 1..501 drops event 1, leaving "2" at the front
    // and "501" at the back.
    for (int i = 1; i <= 501; ++i) p.feed(think(i));
    ASSERT_EQ(p.bus().buffer().size(), 500u);
    EXPECT_EQ(std::get<ev::ThinkingDelta>(p.bus().buffer().front()).text, "2");
    EXPECT_EQ(std::get<ev::ThinkingDelta>(p.bus().buffer().back()).text, "501");
}

// Two observers over ten buffered events give 2 × 10 = 20 observations, all passed to the
// detector.
TEST(Pipeline, ObserversSeeTheWholeWindowEveryCycle) {
    auto reg = std::make_shared<PluginRegistry>();
    auto o1 = std::make_shared<CountingObserver>("o1");
    auto o2 = std::make_shared<CountingObserver>("o2");
    reg->register_observer(o1);
    reg->register_observer(o2);
    auto det = std::make_shared<OneFindingDetector>();
    reg->register_detector(det);
    Pipeline p(reg, false);
    for (int i = 0; i < 10; ++i) p.feed(think(i));
    p.cycle("a");
    EXPECT_EQ(p.history().back().observations.size(), 20u);
    EXPECT_EQ(det->last_seen, 20u);
    // Grouped by observer, oldest event first within each.
    const auto& obs = p.history().back().observations;
    // The first ten observations all carry o1's dimension, showing they are grouped by observer.
    for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(obs[i]["dimension"], obs[0]["dimension"]);
    p.cycle("a");
    // The second cycle observes the whole window again rather than only new events: 20 calls per
    // cycle, 40 over two cycles.
    EXPECT_EQ(o1->calls + o2->calls, 40);
}

// The detector raises two findings, tool0 and tool1. "high" (90) is asked first and declines both.
// "mid" answers only tool0, so one intervention is chosen and tool1 gets none.
TEST(Pipeline, RemediationOrderDryRunAndStats) {
    auto make = [](bool dry) {
        auto reg = std::make_shared<PluginRegistry>();
        reg->register_observer(std::make_shared<CountingObserver>("o"));
        reg->register_detector(std::make_shared<OneFindingDetector>("loop", 2));
        // The highest priority declines everything; the next accepts only tool0.
        reg->register_strategy(std::make_shared<FakeStrategy>("high", 90, std::vector<std::string>{}, true));
        reg->register_strategy(std::make_shared<FakeStrategy>("mid", 50, std::vector<std::string>{"tool0"}));
        return std::make_pair(reg, Pipeline(reg, dry));
    };
    {
        auto [reg, p] = make(false);
        p.feed(think(1));
        auto chosen = p.cycle("agent-x");
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(std::get<iv::Nudge>(chosen[0]).message, "mid:tool0");
        const auto& h = p.history().back();
        EXPECT_EQ(h.detections.size(), 2u);
        EXPECT_EQ(h.detections[0].agent_id, "agent-x");
        ASSERT_EQ(h.strategy_results.size(), 1u);
        // Only strategy results that were produced are recorded: one for tool0, none for the
        // declines.
        ASSERT_TRUE(h.intervention);  // the first finding's answer; the second got none
        EXPECT_EQ(std::get<iv::Nudge>(*h.intervention).message, "mid:tool0");
        auto s = p.stats();
        EXPECT_EQ(s.cycle_count, 1u);
        EXPECT_EQ(s.detection_count, 2u);
        EXPECT_EQ(s.intervention_count, 1u);
    }
    {
        // In dry run, strategies are still asked and their results recorded, but nothing is
        // chosen. Detections still count while interventions stay at zero.
        auto [reg, p] = make(true);
        p.feed(think(1));
        EXPECT_TRUE(p.cycle("a").empty());
        EXPECT_FALSE(p.history().back().intervention);
        EXPECT_EQ(p.history().back().strategy_results.size(), 1u);
        EXPECT_EQ(p.stats().intervention_count, 0u);
        EXPECT_EQ(p.stats().detection_count, 2u);
    }
}

// Two findings both answered: the cycle records the last intervention, and
// the statistics count the cycle once, not each intervention.
TEST(Pipeline, CycleKeepsTheLastInterventionAndCountsCyclesNotInterventions) {
    auto reg = std::make_shared<PluginRegistry>();
    reg->register_detector(std::make_shared<OneFindingDetector>("loop", 2));
    reg->register_strategy(std::make_shared<FakeStrategy>("s", 10));
    reg->register_observer(std::make_shared<CountingObserver>("o"));
    Pipeline p(reg, false);
    p.feed(think(1));
    // Strategy "s" accepts every tool, so both findings are answered, in finding order.
    auto chosen = p.cycle("a");
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(std::get<iv::Nudge>(chosen[0]).message, "s:tool0");
    EXPECT_EQ(std::get<iv::Nudge>(chosen[1]).message, "s:tool1");
    ASSERT_TRUE(p.history().back().intervention);
    EXPECT_EQ(std::get<iv::Nudge>(*p.history().back().intervention).message, "s:tool1");
    p.cycle("a");
    EXPECT_EQ(p.stats().intervention_count, 2u);  // two cycles, four interventions
}

// History keeps at most kHistoryLimit entries, while cycle_count keeps counting beyond it, here to
// kHistoryLimit + 10.
TEST(Pipeline, HistoryIsBoundedButStatsCountEveryCycle) {
    auto reg = std::make_shared<PluginRegistry>();
    Pipeline p(reg, false);
    for (std::size_t i = 0; i < Pipeline::kHistoryLimit + 10; ++i) p.cycle("a");
    EXPECT_EQ(p.history().size(), Pipeline::kHistoryLimit);
    EXPECT_EQ(p.stats().cycle_count, Pipeline::kHistoryLimit + 10);
}

namespace {
// An agent that emits `n` thinking deltas, then Completed (or fails).
class ScriptAgent : public AgentAdapter {
public:
    ScriptAgent(std::size_t n, bool fail) : n_(n), fail_(fail) {}
    std::string id() const override { return "script"; }
    std::uint8_t agent_type() const override { return 7; }
    // Sends n_ thinking deltas. A failing agent then returns an error without sending Completed;
    // otherwise it sends Completed and returns an outcome whose third field is false, which the
    // runner reports as success false.
    Result<AgentOutcome, TavriError> run(const std::string&, EventChannel& events, InterventionChannel&) override {
        for (std::size_t i = 0; i < n_; ++i) events.send(ev::ThinkingDelta{"script", "x", now_utc()});
        if (fail_) return make_err(TavriError::tool_execution("broke"));
        events.send(ev::Completed{"script", "s", now_utc()});
        return AgentOutcome{"s", "o", false};
    }

private:
    std::size_t n_;
    bool fail_;
};
}  // namespace

TEST(Runner, CycleCountsFollowTheCountingRule) {
    struct Case {
        std::uint32_t turns;
        std::uint64_t cycles;
    };
    // Worked cases: 0 turns give 1 cycle, 1 turn gives 3, and 4 turns give 9. For 255 turns, 8 ×
    // 255 / 4 + 1 = 511, while the event count is 1 + 4 × 255 = 1021.
    for (auto c : {Case{0, 1}, Case{1, 3}, Case{4, 9}, Case{255, 8 * 255 / 4 + 1}}) {
        MockAgent agent("py-agent", c.turns, true);
        auto r = run_session(agent, "task", PluginRegistry{}, RunConfig{});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->stats.cycle_count, c.cycles) << c.turns;
        EXPECT_EQ(r->event_count, 1 + 4 * c.turns) << c.turns;
        EXPECT_EQ(r->summary, "Completed " + std::to_string(c.turns) + " mock turns for: task");
        EXPECT_EQ(r->output, "mock_output: " + std::to_string(c.turns) + " turns");
        EXPECT_TRUE(r->into_harness_result().success);
        EXPECT_EQ(r->into_harness_result().agent_id, "py-agent");
        // With no session id in RunConfig, the runner generates a 36-character id.
        EXPECT_EQ(r->session_id.size(), 36u);
    }
}

TEST(Runner, AgentOutcomesAndLongRuns) {
    // More events than the channel holds: drained while the agent runs.
    ScriptAgent many(5000, false);
    // The first RunConfig field fixes the session id and the second turns on dry run. The 5000
    // deltas give 5000 / 3 + 1 = 1667 cycles.
    auto r = run_session(many, "t", PluginRegistry{}, RunConfig{"fixed", true});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->session_id, "fixed");
    EXPECT_EQ(r->event_count, 5000u);  // the runner's own Started and Completed are not counted
    EXPECT_EQ(r->stats.cycle_count, 5000u / 3 + 1);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->agent_type, 7);

    ScriptAgent failing(10, true);
    // The agent's error is returned as the session's error unchanged, with the display text built
    // from the tool-execution kind.
    auto f = run_session(failing, "t", PluginRegistry{}, RunConfig{});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().display(), "Tool execution error: broke");
}

namespace {
// Sends one tool result, then more events than the event channel holds:
// the last send returns only after the runner has taken the tool result and
// run its cycle, so whatever that cycle chose is already waiting.
class ListeningAgent : public AgentAdapter {
public:
    std::string id() const override { return "listener"; }
    std::uint8_t agent_type() const override { return 0; }
    Result<AgentOutcome, TavriError> run(const std::string&, EventChannel& events,
                                         InterventionChannel& interventions) override {
        ev::ToolCallEnd end;
        end.agent_id = "listener";
        end.tool = "Bash";
        events.send(end);
        // Sending ten more events than the channel holds forces these sends to wait on the runner.
        for (std::size_t i = 0; i < kEventChannelCapacity + 10; ++i)
            events.send(ev::ThinkingDelta{"listener", "x", now_utc()});
        while (auto i = interventions.try_recv()) received.push_back(std::move(*i));
        return AgentOutcome{"s", "o", true};
    }
    std::vector<Intervention> received;
};

// Records the tag of every event it is shown, in order.
class TagRecorder : public Observer {
public:
    std::string name() const override { return "tags"; }
    std::string dimension() const override { return "latency"; }
    // Returns no observation, so this observer adds nothing for detectors to act on; it only
    // records order.
    std::optional<Observation> observe(const AgentEvent& e) const override {
        tags.push_back(event_tag(e));
        return std::nullopt;
    }
    mutable std::vector<std::string> tags;
};
}  // namespace

TEST(Runner, InterventionsReachTheAgentAndTheWindowStartsWithStarted) {
    PluginRegistry reg;
    auto recorder = std::make_shared<TagRecorder>();
    reg.register_observer(recorder);
    reg.register_detector(std::make_shared<OneFindingDetector>());
    reg.register_strategy(std::make_shared<FakeStrategy>("s", 1));
    // The detector only reports when it sees observations; give it some.
    reg.register_observer(std::make_shared<CountingObserver>("o"));
    ListeningAgent agent;
    // The registry is passed to run_session, which builds its pipeline from it.
    auto r = run_session(agent, "t", reg, RunConfig{});
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(agent.received.empty());
    EXPECT_EQ(std::get<iv::Nudge>(agent.received[0]).message, "s:tool0");
    ASSERT_FALSE(recorder->tags.empty());
    // Tags are recorded on every cycle, so only the first two entries, from the first cycle's
    // window, have a fixed order.
    EXPECT_EQ(recorder->tags[0], "started");  // the runner's own Started comes first
    EXPECT_EQ(recorder->tags[1], "tool_call_end");
}

TEST(Runner, DryRunChoosesNothing) {
    PluginRegistry reg;
    reg.register_observer(std::make_shared<CountingObserver>("o"));
    reg.register_detector(std::make_shared<OneFindingDetector>());
    reg.register_strategy(std::make_shared<FakeStrategy>("s", 1));
    MockAgent agent("py-agent", 4, true);
    // In the live run, 4 mock turns give 9 cycles, and each cycle with observations yields one
    // finding and one intervention, so 9 in all.
    auto live = run_session(agent, "t", reg, RunConfig{});
    EXPECT_EQ(live->stats.intervention_count, 9u);
    // The same agent and registry run again in dry run: the 9 detections are kept, but no
    // interventions are counted.
    auto dry = run_session(agent, "t", reg, RunConfig{std::nullopt, true});
    EXPECT_EQ(dry->stats.intervention_count, 0u);
    EXPECT_EQ(dry->stats.detection_count, 9u);
}
