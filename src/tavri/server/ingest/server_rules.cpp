#include "tavri/server/ingest/server_rules.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "tavri/core/text.h"
#include "tavri/server/store.h"

namespace tavri::server::ingest {

void Findings::append(Findings&& o) {
    for (auto& v : o.detections) detections.push_back(std::move(v));
    for (auto& v : o.strategies) strategies.push_back(std::move(v));
    for (auto& v : o.interventions) interventions.push_back(std::move(v));
    for (auto& v : o.chosen) chosen.push_back(std::move(v));
}

Json detection_json(std::string_view category, std::string_view severity, double confidence,
                    std::string_view description) {
    return Json{{"category", category},
                {"confidence", json_number(confidence)},
                {"description", description},
                {"severity", severity}};
}

namespace {

// The tool an event names: that of a tool call start or end, else empty.
const std::string* event_tool(const AgentEvent& e) {
    if (const auto* s = std::get_if<ev::ToolCallStart>(&e)) return &s->tool;
    if (const auto* en = std::get_if<ev::ToolCallEnd>(&e)) return &en->tool;
    return nullptr;
}

bool contains(const std::set<std::string>& set, const std::string& s) { return set.find(s) != set.end(); }

// Credential patterns in the order they are tried (lower case; tool output
// is lower-cased before the comparison) and the label each one reports.
struct SecretPattern {
    const char* needle;
    const char* label;
};
constexpr std::array<SecretPattern, 16> kSecretPatterns = {{
    {"sk-", "OpenAI API key"},
    {"api_key=", "API key assignment"},
    {"api_key:", "API key in config"},
    {"bearer ", "Bearer token in header"},
    {"password=", "Password assignment"},
    {"password:", "Password in config"},
    {"passwd=", "Password in config"},
    {"-----begin rsa private key", "Private key"},
    {"-----begin openssh private key", "SSH private key"},
    {"ghp_", "GitHub PAT"},
    {"xoxb-", "Slack bot token"},
    {"xoxp-", "Slack user token"},
    {"akia", "AWS access key"},
    {"secret_key=", "Secret key assignment"},
    {"secret_key:", "Secret key in config"},
    {"access_token=", "Access token in output"},
}};

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::vector<Json> loop_findings(const SessionRecord& s) {
    std::vector<Json> out;
    std::string current;
    std::size_t repeats = 0;     // events of the run after its first
    std::size_t run_second = 0;  // 1-based position of the run's second event
    auto report = [&](std::size_t last_pos, bool open) {
        if (repeats + 1 < kLoopMinRun || contains(s.loop_reported_tools, current)) return;
        std::string desc = fmt::format(
            "Loop detected: '{}' called {} times consecutively (events #{}-#{}) — agent may be stuck retrying "
            "the same action.",
            current, repeats + 1, run_second, last_pos);
        if (!open)
            desc += " Check if the tool result is being ignored or the agent is falling into a repetitive pattern.";
        out.push_back(detection_json("loop", "Warning", 0.85, desc));
    };
    std::size_t pos = 0;
    for (const AgentEvent& e : s.events) {
        ++pos;
        const std::string* tool = event_tool(e);
        if (tool != nullptr && !tool->empty() && *tool == current) {
            if (++repeats == 1) run_second = pos;
            continue;
        }
        report(pos - 1, false);
        current = tool ? *tool : std::string();
        repeats = 0;
    }
    report(pos, true);
    return out;
}

std::optional<std::string> secret_label(std::string_view content) {
    const std::string lower = is_ascii(content) ? text::to_lower_ascii(content) : text::to_lower(content);
    for (const auto& p : kSecretPatterns)
        if (lower.find(p.needle) != std::string::npos) return std::string(p.label);
    return std::nullopt;
}

Findings detect_from_events(const SessionRecord& s) {
    Findings f;
    // 1. Tool loops.
    f.detections = loop_findings(s);

    // 2. Stale context, once per session.
    if (!contains(s.detected_categories, "stale_context") && !s.context_pressure_history.empty()) {
        const double r = s.context_pressure_history.back();
        if (r > kStalePressure) {
            f.detections.push_back(detection_json(
                "stale_context", r > kCriticalPressure ? "Critical" : "Warning", r,
                fmt::format("Context pressure at {:.0f}% — agent may be losing track of earlier context. Consider "
                            "compacting or starting fresh.",
                            r * 100.0)));
            f.strategies.push_back(Json{{"detection", "stale_context"},
                                        {"intervention", fmt::format("Compact: reduce context from {:.0f}% to target 60%",
                                                                     r * 100.0)},
                                        {"strategy", "compact"}});
        }
    }

    // 3. Tool error rate, once per session.
    if (!contains(s.detected_categories, "accuracy_risk")) {
        std::uint64_t total = 0, errors = 0;
        for (const auto& [tool, n] : s.tool_counts) total += n;
        for (const auto& [tool, n] : s.tool_errors) errors += n;
        if (total > 0 && errors > 0) {
            const double ratio = static_cast<double>(errors) / static_cast<double>(total);
            if (ratio > kToolErrorRate)
                f.detections.push_back(detection_json(
                    "accuracy_risk", "Error", ratio,
                    fmt::format("High tool error rate: {}/{} calls failed ({:.0f}%). Review tool definitions and "
                                "permissions.",
                                errors, total, ratio * 100.0)));
        }
    }

    // 4. Token use, once per session.
    if (!contains(s.detected_categories, "cost_anomaly") && s.event_count > kTokenRuleMinEvents) {
        const double avg = (static_cast<double>(s.total_input_tokens) + static_cast<double>(s.total_output_tokens)) /
                           static_cast<double>(s.event_count);
        if (avg > kTokensPerEventLimit)
            f.detections.push_back(detection_json(
                "cost_anomaly", "Warning", 0.7,
                fmt::format("High token usage: {:.0f} tokens/event average. Consider optimizing prompts or enabling "
                            "caching.",
                            avg)));
    }

    // 5. One intervention per finding of rules 1 to 4.
    for (const Json& d : f.detections) {
        const std::string& cat = d["category"].get_ref<const std::string&>();
        f.interventions.push_back(
            Json{{"action", d["description"]}, {"strategy", cat == "stale_context" ? "compact" : "nudge"}});
        const std::string& desc = d["description"].get_ref<const std::string&>();
        if (cat == "stale_context") {
            const double r = s.context_pressure_history.back();
            const CompressionLayer layer = r > 0.95   ? CompressionLayer::Autocompact
                                           : r > 0.85 ? CompressionLayer::Microcompact
                                           : r > 0.7  ? CompressionLayer::Snip
                                                      : CompressionLayer::Budget;
            f.chosen.push_back({"compact", cat, iv::Compact{0.6, layer}});
        } else {
            f.chosen.push_back({"nudge", cat, iv::Nudge{desc, desc}});
        }
    }

    // 6. Secrets in the newest tool outputs, newest first. Not gated: the
    // same output is reported by every run while it is among the newest.
    std::size_t seen = 0;
    for (auto it = s.events.rbegin(); it != s.events.rend() && seen < kSecretScanEvents; ++it, ++seen) {
        const auto* end = std::get_if<ev::ToolCallEnd>(&*it);
        if (end == nullptr) continue;
        if (auto label = secret_label(end->result.content)) {
            std::string desc = fmt::format(
                "Potential {} detected in tool output. Immediate action required: rotate the exposed "
                "credential and remove it from output.",
                *label);
            // A critical secret leak is what a circuit break answers; the
            // rule records no intervention, but the agent must still hear
            // of it where remediation is on.
            f.chosen.push_back({"circuit_break", "secret_leak",
                                iv::CircuitBreak{fmt::format("Critical issue detected: {} (confidence: 95%)", desc)}});
            f.detections.push_back(detection_json("secret_leak", "Critical", 0.95, desc));
        }
    }
    return f;
}

std::optional<Json> event_to_observation(const AgentEvent& event) {
    const std::int64_t ms_int = unix_millis(event_timestamp(event));
    return std::visit(
        [&](const auto& e) -> std::optional<Json> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Started>) {
                return Json{{"content", e.task}, {"original_task", e.task}, {"task", e.task}};
            } else if constexpr (std::is_same_v<T, ev::Completed>) {
                return Json{{"compliance_gap", e.summary.find("error") != std::string::npos ? "Errors in session" : ""},
                            {"current_output", e.summary}};
            } else if constexpr (std::is_same_v<T, ev::Failed>) {
                return Json{{"compliance_gap", e.error}, {"current_output", e.error}, {"quality_score", 0.0}};
            } else if constexpr (std::is_same_v<T, ev::Forked>) {
                return Json{{"waiting_agent", e.parent_id}, {"waiting_for", e.child_id}, {"wait_duration_secs", 0},
                            {"msg_timestamp_ms", ms_int},   {"resource", "subagent"}};
            } else if constexpr (std::is_same_v<T, ev::ToolCallStart>) {
                auto path = json_str(e.args, "file_path");
                auto cmd = json_str(e.args, "command");
                Json o{{"tool_name", e.tool}, {"tool", e.tool}, {"msg_timestamp_ms", ms_int},
                       {"resource", "tool_call"}, {"usage_pct", 0.0}};
                o["file_path"] = path ? Json(*path) : Json(nullptr);
                o["file_reference"] = path ? Json(*path) : Json(nullptr);
                o["command"] = cmd ? Json(*cmd) : Json(nullptr);
                o["content"] = cmd.value_or("");
                return o;
            } else if constexpr (std::is_same_v<T, ev::ToolCallEnd>) {
                return Json{{"tool_name", e.tool},
                            {"tool", e.tool},
                            {"content", e.result.content},
                            {"output", e.result.content},
                            {"quality_score", e.result.is_error ? 0.3 : 0.9},
                            {"msg_timestamp_ms", ms_int},
                            {"cost_per_turn", json_number(static_cast<double>(e.result.token_count) * 0.000003)}};
            } else if constexpr (std::is_same_v<T, ev::MessageSent>) {
                const auto* t = std::get_if<mc::Text>(&e.content);
                if (t == nullptr) return std::nullopt;
                return Json{{"content", t->text},        {"original_task", t->text}, {"current_output", t->text},
                            {"agent_output", t->text},   {"msg_timestamp_ms", ms_int}};
            } else if constexpr (std::is_same_v<T, ev::ContextPressure>) {
                return Json{{"context_pressure", json_number(e.current_ratio)},
                            {"context_ratio", json_number(e.current_ratio)},
                            {"usage_pct", json_number(e.current_ratio * 100.0)},
                            {"resource", "context_window"},
                            {"msg_timestamp_ms", ms_int}};
            } else if constexpr (std::is_same_v<T, ev::OutputDelta>) {
                if (e.text.empty()) return std::nullopt;
                return Json{{"agent_output", e.text}, {"content", e.text},  {"current_output", e.text},
                            {"msg_timestamp_ms", ms_int}, {"quality_score", 0.7}};
            } else {
                return std::nullopt;
            }
        },
        event);
}

}  // namespace tavri::server::ingest
