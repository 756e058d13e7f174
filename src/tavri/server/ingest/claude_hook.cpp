/*
 * Builds the server-side hook envelope from Claude Code's raw hook input. The input is first
 * checked for a non-empty `hook_event_name`, then modified in place: `model` is filled from the
 * Env when falsy, and oversized base64 images in `tool_response` are redacted. Session, agent,
 * tool and cwd are then read from it, and the input itself becomes the envelope's payload. The
 * flags come from the hook event table.
 */
#include "tavri/server/ingest/claude_hook.h"

#include <array>
#include <string_view>

#include "tavri/core/hook_events.h"

namespace tavri::server::ingest {

namespace {

// The same order the Node.js hook script tries them in.
constexpr std::array<const char*, 6> kModelVars = {
    "CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL", "GEMINI_MODEL",
};
// Measured in UTF-16 code units; only data longer than this is replaced.
constexpr std::size_t kImageLimit = 100000;

const std::string* non_empty_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    const auto& s = it->get_ref<const std::string&>();
    return s.empty() ? nullptr : &s;
}

// JavaScript's idea of a missing value: absent, null, false, 0 or "".
bool falsy(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (it->is_boolean()) return !it->get<bool>();
    if (it->is_number()) return it->get<double>() == 0.0;
    if (it->is_string()) return it->get_ref<const std::string&>().empty();
    return false;
}

// Length in UTF-16 code units, as the script measures strings.
std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // A lead byte of 0xF0 or above starts a four-byte sequence, which UTF-16 stores as a
        // surrogate pair. So "é" (two bytes) counts 1, while a four-byte emoji counts 2.
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

void redact_images(Json& input) {
    auto it = input.find("tool_response");
    if (it == input.end() || !it->is_array()) return;
    for (Json& item : *it) {
        if (!item.is_object()) continue;
        auto src = item.find("source");
        if (src == item.end() || !src->is_object()) continue;
        auto type = src->find("type");
        auto data = src->find("data");
        // Only items whose `source.type` is exactly "base64" and whose `data` is a string are
        // considered.
        if (type == src->end() || *type != "base64" || data == src->end() || !data->is_string()) continue;
        if (utf16_length(data->get_ref<const std::string&>()) > kImageLimit) *data = "[REDACTED]";
    }
}

Json flags_for(std::string_view hook) {
    const auto event = parse_hook_event(hook);
    // SessionStart is checked before the ends_session lookup. An unparsed hook name falls through
    // to an empty flags object.
    if (event == HookEvent::SessionStart) return Json{{"clearsNotification", true}, {"startsSession", true}};
    if (event && hook_event_row(*event).ends_session) return Json{{"stopsSession", true}};
    return Json::object();
}

}  // namespace

std::optional<Json> claude_hook_envelope(Json input, std::uint64_t now_ms, const Env& env) {
    if (!input.is_object()) return std::nullopt;
    const std::string* hook = non_empty_text(input, "hook_event_name");
    if (hook == nullptr) return std::nullopt;
    // Kept as a copy rather than a pointer, because `input` is edited below and finally moved into
    // the payload.
    const std::string hook_name = *hook;

    // The first variable the Env has, in kModelVars order, wins. When none is set, `model` stays
    // as it was.
    if (falsy(input, "model")) {
        for (const char* var : kModelVars) {
            if (auto value = env.get(var)) {
                input["model"] = *value;
                break;
            }
        }
    }
    redact_images(input);

    const std::string* session = non_empty_text(input, "session_id");
    // The CLAUDE_SESSION_ID variable is read only when the input names no session. Without either,
    // sessionId is "".
    std::optional<std::string> session_env = session ? std::nullopt : env.get("CLAUDE_SESSION_ID");
    const std::string* agent = non_empty_text(input, "agent_id");
    // `agent_id` takes precedence over `subagent_id`.
    if (agent == nullptr) agent = non_empty_text(input, "subagent_id");
    const auto tool = input.find("tool_name");
    const std::string* cwd = non_empty_text(input, "cwd");

    Json envelope = {
        {"agentClass", "claude-code"},
        {"sessionId", session ? *session : session_env.value_or("")},
        {"agentId", agent ? *agent : std::string("root")},
        {"hookName", hook_name},
        {"toolName", tool != input.end() && tool->is_string() ? tool->get<std::string>() : std::string()},
        {"cwd", cwd ? *cwd : std::string()},
        {"timestamp", now_ms},
        {"flags", flags_for(hook_name)},
    };
    // Moved last, after every field above has been read from it.
    envelope["payload"] = std::move(input);
    return envelope;
}

}  // namespace tavri::server::ingest
