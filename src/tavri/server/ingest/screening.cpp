/*
 * Screens a hook payload before anything is kept. Walk visits every string of the JSON in member
 * order, runs secrets::find and secrets::redact on it under one shared byte budget, and records
 * each replacement by its JSON pointer, so the payload is copied only when something changed.
 * screen_payload applies those edits to a copy. It then picks from the screened payload the
 * prompt, the tool response text or the error, chosen by hook event and tool, for the injection
 * scan. tool_response_text flattens the known response shapes into one string.
 */
#include "tavri/server/ingest/screening.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/text.h"

namespace tavri::server::ingest {

namespace {

// Only a key of the root object is mapped here; every value below it inherits the place of its
// top-level member.
Place place_of(std::string_view top_key) {
    if (top_key == "prompt") return Place::Prompt;
    if (top_key == "tool_input") return Place::ToolInput;
    if (top_key == "tool_response" || top_key == "error") return Place::ToolOutput;
    return Place::Other;
}

// One walk over the payload's strings, in member order, with the scan
// budget; changed strings are noted by their JSON pointer, made only then.
struct Walk {
    std::size_t used = 0;
    std::vector<SecretSighting>& sightings;
    // Applied only after the walk, to a copy, because the walked payload is const.
    std::vector<std::pair<Json::json_pointer, std::string>> edits;
    // The way from the payload to the value being visited: member names
    // (pointing into the payload) and array positions.
    std::vector<std::variant<const std::string*, std::size_t>> path;

    void visit(const Json& v, Place place) {
        if (v.is_string()) {
            if (auto changed = screen(v.get_ref<const std::string&>(), place)) edits.emplace_back(pointer(), std::move(*changed));
        } else if (v.is_object()) {
            // A root member picks its place through place_of, and everything deeper keeps it, e.g.
            // tool_input.command stays ToolInput.
            const bool top = path.empty();
            for (const auto& [key, child] : v.get_ref<const Json::object_t&>()) {
                path.emplace_back(&key);
                visit(child, top ? place_of(key) : place);
                path.pop_back();
            }
        } else if (v.is_array()) {
            const auto& items = v.get_ref<const Json::array_t&>();
            for (std::size_t i = 0; i < items.size(); ++i) {
                path.emplace_back(i);
                visit(items[i], place);
                path.pop_back();
            }
        }
    }

    // Built only for a string that changed, from the current path: keys become reference tokens
    // and indexes numbers, e.g. tool_response/content/0/text.
    Json::json_pointer pointer() const {
        Json::json_pointer at;
        for (const auto& step : path) {
            if (const auto* key = std::get_if<const std::string*>(&step))
                at /= **key;
            else
                at /= std::get<std::size_t>(step);
        }
        return at;
    }

    // The screened text, or nothing when it stays as it is.
    std::optional<std::string> screen(const std::string& s, Place place) {
        std::string_view view = s;
        bool cut = false;
        // Short strings are scanned whole even past the budget. A long one that would overrun it
        // is cut to what is left, e.g. with 250 KiB used a 20 KiB string keeps its first 6 KiB,
        // and once used reaches the budget it keeps nothing.
        if (s.size() > kShortText && used + s.size() > kScanBudget) {
            view = text::prefix_bytes(s, used < kScanBudget ? kScanBudget - used : 0);
            cut = true;
        }
        used += view.size();
        const std::vector<secrets::SecretMatch> found = secrets::find(view);
        if (found.empty() && !cut) return std::nullopt;  // the common case: nothing copied
        for (const auto& m : found) sightings.push_back(SecretSighting{m.kind, m.hash, place});
        // Only the scanned view is redacted and returned, so a cut string keeps its prefix plus a
        // note of the dropped byte count.
        std::string out = secrets::redact(view);
        if (cut) out += fmt::format(" [... {} more bytes not kept]", s.size() - view.size());
        return out;
    }
};

// Joins the text members of blocks with newlines, skipping non-objects and blocks without text;
// when no block has text, the whole array's JSON dump is returned instead of an empty string.
std::string joined_text_blocks(const Json& blocks) {
    std::string out;
    bool any = false;
    for (const Json& b : blocks) {
        if (!b.is_object()) continue;
        auto t = json_str(b, "text");
        if (!t) continue;
        if (any) out += '\n';
        out += *t;
        any = true;
    }
    return any ? out : blocks.dump();
}

}  // namespace

// The shapes are tried in a fixed order and the first match wins; stderr is appended after a
// newline only when non-empty, and a null response gives an empty string.
std::string tool_response_text(const Json& r) {
    if (r.is_string()) return r.get<std::string>();
    if (r.is_array()) return joined_text_blocks(r);
    if (!r.is_object()) return r.is_null() ? std::string() : r.dump();
    const auto out = json_str(r, "stdout"), err = json_str(r, "stderr");
    if (out || err) {
        std::string t = out.value_or("");
        if (err && !err->empty()) t += (t.empty() ? "" : "\n") + *err;
        return t;
    }
    if (const Json* file = json_member(r, "file"); file != nullptr && file->is_object())
        if (auto content = json_str(*file, "content")) return *content;
    if (const Json* content = json_member(r, "content"); content != nullptr) {
        if (content->is_string()) return content->get<std::string>();
        if (content->is_array()) return joined_text_blocks(*content);
    }
    if (const Json* names = json_member(r, "filenames"); names != nullptr && names->is_array()) {
        std::string t;
        for (const Json& n : *names)
            if (n.is_string()) t += (t.empty() ? "" : "\n") + n.get<std::string>();
        return t;
    }
    if (auto result = json_str(r, "result")) return *result;
    return r.dump();
}

// A deny list: any name not listed, including an unknown one, counts as bringing data in.
bool brings_data_in(std::string_view tool) {
    return tool != "Edit" && tool != "Write" && tool != "MultiEdit" && tool != "NotebookEdit" && tool != "TodoWrite" &&
           tool != "ExitPlanMode";
}

Screened screen_payload(std::string_view hook_name, std::string_view tool_name, const Json& payload) {
    Screened s;
    // Aggregate order is used, sightings, edits, path; sightings is bound to s.secrets so found
    // credentials land in the result directly.
    Walk walk{0, s.secrets, {}, {}};
    walk.visit(payload, Place::Other);
    if (!walk.edits.empty()) {
        s.payload = payload;
        // The copy has the walked structure, so each pointer addresses exactly the string that was
        // screened.
        for (auto& [at, value] : walk.edits) (*s.payload)[at] = std::move(value);
    }
    // The injection text is taken from the redacted payload, so credentials are already replaced
    // when it is scanned.
    const Json& screened = s.payload ? *s.payload : payload;

    std::optional<std::string> data;
    injection::Source source = injection::Source::ToolOutput;
    Place place = Place::ToolOutput;
    const auto event = parse_hook_event(hook_name);
    // Source and place default to tool output and change only for a prompt; every other event, and
    // tools that do not bring data in, leave data empty.
    if (event == HookEvent::UserPromptSubmit) {
        data = json_str(screened, "prompt");
        source = injection::Source::Prompt;
        place = Place::Prompt;
    } else if (event == HookEvent::PostToolUse && brings_data_in(tool_name)) {
        if (const Json* r = json_member(screened, "tool_response")) data = tool_response_text(*r);
    } else if (event == HookEvent::PostToolUseFailure && brings_data_in(tool_name)) {
        data = json_str(screened, "error");
    }
    // Missing or empty text is not scanned, so injection stays unset.
    if (data && !data->empty()) {
        injection::Scan scan = injection::scan(*data, source);
        if (scan.injection) s.injection = InjectionSighting{std::move(scan.evidence), scan.hash, place};
    }
    return s;
}

}  // namespace tavri::server::ingest
