/*
 * Flags a task that looks complex when it runs on a model whose id marks a cheap tier. Both entry
 * points walk task and model pairs in order, from observations or from the window, and stop at the
 * first pair judge accepts. A cycle therefore yields at most one finding.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavri/core/text.h"
#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

// A task counts as complex when its lower-cased text contains any of these as a substring.
constexpr std::array<std::string_view, 7> kComplexityKeywords{
    "refactor", "architecture", "security", "migrate", "implement", "design", "optimize"};
// Case-sensitive on purpose: model ids are lower case.
constexpr std::array<std::string_view, 3> kCheapModelMarkers{"haiku", "flash", "mini"};
// Put into every finding as the suggested model; it is never compared with the model actually in
// use.
constexpr std::string_view kRecommendedModel = "claude-sonnet-4-6";

// Runs a plain substring search for each needle. An empty needle list matches nothing.
bool contains_any(std::string_view haystack, const auto& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
        return haystack.find(n) != std::string_view::npos;
    });
}

class ModelMismatchDetector final : public Detector {
public:
    std::string name() const override { return "model_mismatch"; }
    std::string description() const override { return "Detects wrong model for task complexity"; }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        for (const auto& obs : observations) {
            auto task = json_str(obs, "task");
            auto model = json_str(obs, "model");
            // A pair counts only when both members are in the same observation.
            if (!task || !model) continue;
            if (auto issue = judge(agent_id, *task, *model)) return {std::move(*issue)};
        }
        return {};
    }

    std::vector<DetectedIssue> detect_window(std::string_view agent_id, const ObservationWindow& window) const override {
        for (const auto& tm : window.task_models())
            if (auto issue = judge(agent_id, tm.task, tm.model)) return {std::move(*issue)};
        return {};
    }

private:
    static std::optional<DetectedIssue> judge(std::string_view agent_id, const std::string& task,
                                              const std::string& model) {
        // Example: task "Refactor the parser" lowers to text containing "refactor", and model
        // "acme-mini-2" contains "mini", so a finding results. The same task on "acme-large" gives
        // none.
        if (!contains_any(text::to_lower(task), kComplexityKeywords)) return std::nullopt;
        if (!contains_any(model, kCheapModelMarkers)) return std::nullopt;

        DetectedIssue issue;
        issue.agent_id = std::string(agent_id);
        issue.category = cat::ModelMismatch{"complex", model, std::string(kRecommendedModel)};
        issue.severity = Severity::Warning;
        issue.confidence = 0.85;
        issue.description = fmt::format("Complex task '{}' assigned to cheap model {}", task, model);
        issue.evidence = fmt::format("Task complexity mismatch: {} on {}", task, model);
        issue.suggested_strategies = {"escalate"};
        return issue;
    }
};

}  // namespace

DetectorPtr make_model_mismatch_detector() { return std::make_shared<ModelMismatchDetector>(); }

}  // namespace tavri
