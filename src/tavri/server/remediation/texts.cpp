#include "tavri/server/remediation/texts.h"

#include <array>
#include <cctype>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/text.h"

namespace tavri::server::remediation {

namespace {

// Prefixes that public credential formats start with (lower case).
constexpr std::array<std::string_view, 10> kKeyPrefixes = {
    "sk-", "akia", "asia", "ghp_", "gho_", "ghs_", "github_pat_", "xoxb-", "xoxp-", "eyj"};
// Assignment keys whose value is a secret (lower case, matched inside the key).
constexpr std::array<std::string_view, 7> kSecretKeys = {"password", "passwd", "secret", "token",
                                                         "api_key",  "apikey", "private_key"};

bool is_word_break(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\'' || c == '"' || c == '`' || c == '(' ||
           c == ')' || c == ',' || c == ';' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}';
}

bool opaque_token(std::string_view w) {
    if (w.size() < 32) return false;
    bool letter = false, digit = false;
    for (char c : w) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) != 0)
            letter = true;
        else if (std::isdigit(u) != 0)
            digit = true;
        else if (c != '_' && c != '-' && c != '+')
            return false;
    }
    return letter && digit;
}

// The redacted form of one word (unchanged when it holds no secret).
std::string redact_word(std::string_view w, bool after_bearer) {
    if (w.empty()) return std::string(w);
    const std::string lower = text::to_lower_ascii(w);
    if (after_bearer) return "[redacted]";
    for (auto p : kKeyPrefixes)
        if (lower.size() > p.size() + 3 && lower.compare(0, p.size(), p) == 0) return "[redacted]";
    if (lower.rfind("-----begin", 0) == 0) return "[redacted]";
    // key=value and key:value where the key names a secret.
    if (auto eq = w.find_first_of("=:"); eq != std::string_view::npos && eq + 1 < w.size()) {
        const std::string key = lower.substr(0, eq);
        for (auto k : kSecretKeys)
            if (key.find(k) != std::string::npos) return std::string(w.substr(0, eq + 1)) + "[redacted]";
        // A value that itself looks like a key (e.g. "id=AKIA...").
        std::string rest = redact_word(w.substr(eq + 1), false);
        if (rest != w.substr(eq + 1)) return std::string(w.substr(0, eq + 1)) + rest;
    }
    if (opaque_token(w)) return "[redacted]";
    return std::string(w);
}

std::string finish(std::string body) {
    std::string out(kTextPrefix);
    out += body;
    out = redact_secrets(out);
    if (out.size() > kMaxAgentText) {
        out = std::string(text::prefix_bytes(out, kMaxAgentText - 3));
        out += "...";
    }
    return out;
}

std::optional<std::string> quoted_name(std::string_view s) {
    auto a = s.find('\'');
    if (a == std::string_view::npos) return std::nullopt;
    auto b = s.find('\'', a + 1);
    if (b == std::string_view::npos || b == a + 1) return std::nullopt;
    return std::string(s.substr(a + 1, b - a - 1));
}

// A sentence part from a finding's text: no trailing full stop, so it can
// sit inside parentheses.
std::string clause(std::string_view s) {
    s = text::trim(s);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string redact_secrets(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    bool after_bearer = false;
    while (i < t.size()) {
        if (is_word_break(t[i])) {
            out += t[i++];
            continue;
        }
        std::size_t j = i;
        while (j < t.size() && !is_word_break(t[j])) ++j;
        const std::string_view word = t.substr(i, j - i);
        out += redact_word(word, after_bearer);
        after_bearer = text::to_lower_ascii(word) == "bearer";
        i = j;
    }
    return out;
}

std::optional<AgentMessage> agent_message(const Intervention& intervention, std::string_view hook_tool) {
    return std::visit(
        [&](const auto& v) -> std::optional<AgentMessage> {
            using T = std::decay_t<decltype(v)>;
            AgentMessage m;
            if constexpr (std::is_same_v<T, iv::Nudge> || std::is_same_v<T, iv::Interject>) {
                m.gist = v.message;
            } else if constexpr (std::is_same_v<T, iv::Compact>) {
                m.gist = fmt::format(
                    "your context is getting full; compact the conversation now and continue from a summary "
                    "(target: about {:.0f}% of the context window).",
                    v.target_ratio * 100.0);
            } else if constexpr (std::is_same_v<T, iv::Diversify>) {
                m.gist = v.alternative_approach;
            } else if constexpr (std::is_same_v<T, iv::Escalate>) {
                m.gist = fmt::format(
                    "this task seems to need more than the current set-up ({}). Consider a stronger model{} or a "
                    "larger budget, or ask the user how to proceed.",
                    clause(v.reason), v.new_model ? fmt::format(" such as {}", *v.new_model) : std::string());
            } else if constexpr (std::is_same_v<T, iv::Replace>) {
                m.gist = fmt::format(
                    "this attempt is not converging ({}). Step back and restart this part of the task from a clean "
                    "state with a fresh approach.",
                    clause(v.context_summary));
            } else if constexpr (std::is_same_v<T, iv::Degrade>) {
                m.gist = "cost is running high; use cheaper steps: shorter answers and fewer, smaller tool calls.";
            } else if constexpr (std::is_same_v<T, iv::Reroute>) {
                m.gist = fmt::format("verify what you have so far before going further ({}).", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Fork>) {
                std::string parts;
                for (const auto& s : v.subtasks) parts += (parts.empty() ? "" : ", ") + s;
                m.gist = fmt::format("split the work into {} separate parts ({}) and finish them one at a time.",
                                     v.count, parts);
            } else if constexpr (std::is_same_v<T, iv::Rollback>) {
                m.gist = fmt::format(
                    "recent steps may have made things worse ({}). Undo them and return to the last state that "
                    "worked.",
                    clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Resume>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, iv::CircuitBreak>) {
                m.blocking = true;
                m.gist = fmt::format("circuit break ({})", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Quarantine>) {
                m.blocking = true;
                m.gist = fmt::format("output quarantined ({}); do not reuse or repeat that output", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Pause>) {
                m.blocking = true;
                m.gist = fmt::format("paused for human review ({})", clause(v.reason));
            } else if constexpr (std::is_same_v<T, iv::Isolate>) {
                m.blocking = true;
                if (v.level == IsolationLevel::ToolRestrict) {
                    auto tool = quoted_name(v.reason);
                    if (!tool && !hook_tool.empty()) tool = std::string(hook_tool);
                    if (tool) {
                        m.only_tool = tool;
                        m.gist = fmt::format("tool {} isolated ({})", *tool, clause(v.reason));
                        return m;
                    }
                }
                m.gist = fmt::format("session isolated ({})", clause(v.reason));
            }
            return m;
        },
        intervention);
}

std::string advice_text(const AgentMessage& m) {
    if (!m.blocking) return finish(m.gist);
    return finish(m.gist + ". Stop and check with the user before continuing.");
}

std::string block_notice_text(std::string_view gist, const std::optional<std::string>& only_tool) {
    if (only_tool)
        return finish(fmt::format("{}. Calls to {} are denied until the user resumes this session in the tavri "
                                  "dashboard.",
                                  gist, *only_tool));
    return finish(fmt::format(
        "{}. Tool calls are denied until the user resumes this session in the tavri dashboard.", gist));
}

std::string deny_text(std::string_view gist, const std::optional<std::string>& only_tool) {
    if (only_tool)
        return finish(fmt::format("call to {} denied: {}. The user can lift this by resuming the session in the "
                                  "tavri dashboard.",
                                  *only_tool, gist));
    return finish(fmt::format(
        "tool call denied: {}. The user can lift this by resuming the session in the tavri dashboard.", gist));
}

}  // namespace tavri::server::remediation
