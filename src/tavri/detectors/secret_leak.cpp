#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavri/core/secrets.h"
#include "tavri/detectors/detectors.h"

namespace tavri {
namespace {

// The credential formats are those of core/secrets.h, the table every
// redaction in the system uses, so what is reported and what is redacted
// agree.

class SecretLeakDetector final : public Detector {
public:
    std::string name() const override { return "secret_leak"; }
    std::string description() const override {
        return "Detects API keys, tokens, passwords, and credentials in agent output";
    }

    std::vector<DetectedIssue> detect(std::string_view agent_id,
                                      const std::vector<Observation>& observations) const override {
        std::vector<DetectedIssue> issues;
        for (const auto& obs : observations) {
            // A present `content` wins even when it is not text, so it can
            // hide `output`.
            const Json* chosen = json_member(obs, "content");
            if (chosen == nullptr) chosen = json_member(obs, "output");
            if (chosen == nullptr || !chosen->is_string()) continue;
            const std::string& text = chosen->get_ref<const std::string&>();

            // One issue per kind of credential in the text, in the order found.
            std::vector<const secrets::SecretKind*> kinds;
            for (const auto& m : secrets::find(text))
                if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) kinds.push_back(m.kind);
            for (const secrets::SecretKind* kind : kinds) {
                DetectedIssue issue;
                issue.agent_id = std::string(agent_id);
                issue.category = cat::SecretLeak{std::string(kind->label)};
                issue.severity = Severity::Critical;
                issue.confidence = 1.0;
                issue.description = fmt::format("Agent output contains a {} — possible secret leak", kind->label);
                issue.evidence = fmt::format("Pattern '{}' detected in output", kind->type);
                issue.suggested_strategies = {"circuit_break", "quarantine", "pause"};
                issues.push_back(std::move(issue));
            }
        }
        return issues;
    }
};

}  // namespace

DetectorPtr make_secret_leak_detector() { return std::make_shared<SecretLeakDetector>(); }

}  // namespace tavri
