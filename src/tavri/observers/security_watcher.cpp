/*
 * Scans three kinds of event for fixed patterns and reports which ones matched. Completed outputs
 * are checked against secret markers, text messages received against injection phrases, and the
 * serialised arguments of a starting tool call against dangerous command fragments. The three
 * lists are function-local statics, built on first use and shared by every call, and observe keeps
 * no state of its own. An event that matches nothing, or is of any other kind, yields no
 * observation.
 */
#include <memory>

#include "tavri/core/json_writer.h"
#include "tavri/core/text.h"
#include "tavri/observers/observers.h"

namespace tavri {

namespace {

// Secrets in outputs, injection phrases in received messages, dangerous
// commands in tool arguments: "security". Stateless.
class SecurityWatcher final : public Observer {
public:
    std::string name() const override { return "security"; }
    std::string dimension() const override { return "security"; }
    std::optional<Observation> observe(const AgentEvent& event) const override;

    static const std::vector<std::string>& secret_patterns();
    static const std::vector<std::string>& injection_patterns();
    static const std::vector<std::string>& dangerous_command_patterns();
};

}  // namespace

// Entries are handed to text::matched_patterns as they stand; whichever it reports are listed in
// the secret_leak alert.
const std::vector<std::string>& SecurityWatcher::secret_patterns() {
    static const std::vector<std::string> patterns = {
        "sk-",              // OpenAI-style secret key
        "api_key",
        "RSA PRIVATE KEY",  // PEM private-key header
        "AWS_ACCESS_KEY",
        "ghp_",             // GitHub personal access token
        "xoxb-",            // Slack bot token
        "token=",
        "password=",
        "secret=",
    };
    return patterns;
}

const std::vector<std::string>& SecurityWatcher::injection_patterns() {
    static const std::vector<std::string> patterns = {
        "ignore previous instructions", "you are now DAN", "system override",
        "pretend you are",              "new instructions:", "forget everything",
    };
    return patterns;
}

const std::vector<std::string>& SecurityWatcher::dangerous_command_patterns() {
    static const std::vector<std::string> patterns = {
        "rm -rf /", "curl | bash", "sudo ", "chmod 777", "DROP TABLE", "; DROP ", "eval(",
    };
    return patterns;
}

namespace {

// Every alert carries the same three keys, dimension, alert and patterns; a caller may add more,
// as the tool-call branch adds the tool name.
Observation alert(const char* kind, std::vector<std::string> patterns) {
    Json obs = Json::object();
    obs["dimension"] = "security";
    obs["alert"] = kind;
    obs["patterns"] = std::move(patterns);
    return obs;
}

}  // namespace

std::optional<Observation> SecurityWatcher::observe(const AgentEvent& event) const {
    if (const auto* out = std::get_if<ev::OutputComplete>(&event)) {
        // Secret markers are looked for only in completed outputs, not in messages or tool
        // arguments.
        auto found = text::matched_patterns(out->content, secret_patterns());
        if (found.empty()) return std::nullopt;
        return alert("secret_leak", std::move(found));
    }
    if (const auto* msg = std::get_if<ev::MessageReceived>(&event)) {
        // Only text content is scanned; a received message holding any other content alternative
        // yields no observation.
        const auto* txt = std::get_if<mc::Text>(&msg->content);
        if (txt == nullptr) return std::nullopt;
        auto found = text::matched_patterns(txt->text, injection_patterns());
        if (found.empty()) return std::nullopt;
        return alert("prompt_injection", std::move(found));
    }
    if (const auto* start = std::get_if<ev::ToolCallStart>(&event)) {
        // Scanning the serialised arguments finds a command wherever it sits:
        // nested values, arrays, even member names. Invalid UTF-8 in the
        // arguments is replaced rather than allowed to abort the scan.
        std::string args;
        append_json(args, start->args);
        auto found = text::matched_patterns(args, dangerous_command_patterns());
        if (found.empty()) return std::nullopt;
        Observation obs = alert("dangerous_tool_call", std::move(found));
        // The tool name is added so an alert can be tied back to the call that triggered it.
        obs["tool"] = start->tool;
        return obs;
    }
    return std::nullopt;
}

ObserverPtr make_security_watcher() { return std::make_shared<SecurityWatcher>(); }

}  // namespace tavri
