// Detectors judging an observation window by its typed readings must find
// exactly what they find by reading every stored observation, at every step
// of a session, while old observations leave the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/observation_window.h"
#include "tavri/engine/factory.h"
#include "tavri/engine/plugin_table.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/ingest/server_rules.h"

namespace fs = std::filesystem;
using namespace tavri;

namespace {

std::string describe(const std::vector<DetectedIssue>& issues) {
    std::string out;
    for (const auto& i : issues)
        out += fmt::format("{}|{}|{}|{}|{}|{}|{}\n", category_name(i.category), to_string(i.severity), i.confidence,
                           i.agent_id, i.description, i.evidence, fmt::join(i.suggested_strategies, ","));
    return out;
}

// Every observation a recorded session gives: each event seen by a fresh
// set of all watchers (as the server builds one per envelope), then the
// observation the batch endpoint synthesises from it.
std::vector<Json> corpus_observations(const fs::path& hooks) {
    std::vector<Json> out;
    std::ifstream in(hooks);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const Json hook = Json::parse(line);
        const std::string name = hook.value("hook_event_name", "");
        const std::string tool = hook.value("tool_name", "");
        const std::string agent = hook.value("agent_id", "root");
        auto event = server::ingest::hook_to_agent_event(name, agent, tool, hook, 1765500000000, Env::at("/nonexistent"));
        if (!event) continue;
        PluginRegistry observers;
        register_observers(observers, default_observer_names());
        for (const auto& o : observers.observers())
            if (auto v = o->observe(*event)) out.push_back(std::move(*v));
        if (auto synth = server::ingest::event_to_observation(*event)) out.push_back(std::move(*synth));
    }
    return out;
}

// Pushes `observations` through windows of length `limit`; after every
// step each detector that reads typed readings must answer as a twin of
// it reading the list (the twins live as long as the session: stateful
// detectors must stay in step too).
void compare_along(const std::vector<Json>& observations, std::size_t limit, const std::string& where) {
    std::vector<std::pair<DetectorPtr, DetectorPtr>> twins;
    for (const auto& name : default_detector_names())
        if (name != "conversation_stall" && name != "deadlock")  // clocked; they keep the default
            twins.emplace_back(make_detector(name), make_detector(name));
    ObservationWindow window;
    for (std::size_t step = 0; step < observations.size(); ++step) {
        window.push(observations[step]);
        if (window.size() > limit) window.drop_front(window.size() - limit);
        for (auto& [by_list, by_window] : twins) {
            const std::string full = describe(by_list->detect("a", window.list()));
            const std::string typed = describe(by_window->detect_window("a", window));
            ASSERT_EQ(full, typed) << where << " limit " << limit << " step " << step << " detector "
                                   << by_list->name();
        }
    }
}

}  // namespace

TEST(DetectionWindow, EveryRecordedSessionJudgedAlikeByReadingsAndByList) {
    std::vector<fs::path> sessions{fs::path(TAVRI_SOURCE_DIR) / "tests" / "fixtures" / "claude-code-hooks.jsonl"};
    for (const auto& dir : fs::directory_iterator(fs::path(TAVRI_SOURCE_DIR) / "tests" / "scenarios"))
        if (fs::exists(dir.path() / "hooks.jsonl")) sessions.push_back(dir.path() / "hooks.jsonl");
    ASSERT_GT(sessions.size(), 40u);
    std::size_t observations = 0;
    for (const auto& hooks : sessions) {
        const std::vector<Json> obs = corpus_observations(hooks);
        observations += obs.size();
        for (std::size_t limit : {6u, 40u, 500u}) compare_along(obs, limit, hooks.parent_path().filename().string());
    }
    EXPECT_GT(observations, 1000u);
}

TEST(DetectionWindow, OddMembersAndRepeatsJudgedAlike) {
    // Members of the wrong type, zero and negative pressures, a file read
    // again and again, cost spikes and accelerating costs, a complex task on
    // a cheap model, a write without tests: one observation at a time.
    const std::vector<Json> odd = {
        Json::array({1, 2}),
        {{"file_path", 5}, {"cost_per_turn", "0.2"}, {"context_pressure", nullptr}, {"tool", "write"}},
        {{"file_path", "a.py"}, {"context_pressure", 0.0}},
        {{"file_path", "a.py"}, {"context_pressure", -0.5}, {"cost_per_turn", 0.01}},
        {{"file_path", "a.py"}, {"context_pressure", 0.9}, {"cost_per_turn", 0.01}},
        {{"context_pressure", 0.97}, {"cost_per_turn", 1}, {"file_reference", "no/such/file.py"}},
        {{"file_path", "a.py"}, {"cost_per_turn", 0.01}, {"task", "Refactor the parser"}, {"model", "claude-haiku"}},
        {{"cost_per_turn", 0.02}, {"file_reference", "CMakeLists.txt"}},
        {{"cost_per_turn", 0.5}, {"content", "pytest -q"}},
        {{"cost_per_turn", 3.0}, {"tool", "write"}, {"task", "say hi"}, {"model", "claude-mini"}},
        {{"cost_per_turn", 9.0}, {"file_path", "b.py"}},
        {{"file_path", "b.py"}},
        {{"file_path", "b.py"}, {"content", "no checks here"}},
    };
    for (std::size_t limit : {1u, 2u, 3u, 5u, 100u}) compare_along(odd, limit, "odd");

    // The readings leave with their observation.
    ObservationWindow w;
    for (const Json& o : odd) w.push(o);
    EXPECT_EQ(w.costs().size(), 8u);
    EXPECT_EQ(w.pressures().size(), 3u);  // -0.5, 0.9, 0.97: zero is no reading
    EXPECT_EQ(w.writes(), 2u);
    w.drop_front(odd.size() - 2);
    EXPECT_EQ(w.first_position(), odd.size() - 2);
    EXPECT_EQ(w.costs().size(), 0u);
    EXPECT_EQ(w.file_paths().size(), 2u);
    EXPECT_EQ(w.writes(), 0u);
    EXPECT_EQ(w.test_mentions(), 0u);
    EXPECT_TRUE(w.task_models().empty());
}
