#include "tavri/server/hooks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tavri/core/atomic_file.h"
#include "tavri/core/home.h"
#include "tavri/core/json.h"
#include "tavri/core/log.h"
#include "tavri/core/uuid.h"
#include "tavri/server/assets.h"
#include "tavri/server/json_limits.h"

namespace fs = std::filesystem;

namespace tavri::server {

namespace {

constexpr std::array<std::string_view, 12> kHookEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",    "PostToolUse",
    "PostToolUseFailure", "SessionEnd", "Stop",          "PreCompact",
    "PostCompact",  "SubagentStart",    "SubagentStop",  "Notification",
};

// Any command mentioning the word belongs to an earlier installation of
// ours (possibly on another port), so the event is left alone.
constexpr std::string_view kOwnMarker = "tavri";

// A failed write leaves the old file in place; the reason is returned.
std::optional<std::string> write_file(const fs::path& path, std::string_view content) {
    auto written = write_file_atomically(path, content);
    if (!written.ok()) return written.error().message;
    return std::nullopt;
}

// Temporary settings files of earlier versions: "settings.json.tavri-<uuid>.tmp"
// (no writer pid in the name, so only their age makes them stale).
long legacy_settings_temp(std::string_view name) {
    constexpr std::string_view prefix = "settings.json.tavri-", suffix = ".tmp";
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return 0;
    return -1;
}

// Settings text parsed so that every number is written back exactly as it
// was read. The JSON value type holds integers up to 64 bits and doubles;
// a number it cannot reproduce character for character (an integer above
// 2^64, more digits than a double keeps, an exponent form) is held as a
// placeholder text during the merge and put back verbatim afterwards.
class ExactNumberSettings {
public:
    ExactNumberSettings() : marker_(fmt::format("\x01raw-number-{}-", Uuid::v4().str())) {}

    // Nothing when the text is not valid JSON.
    static std::optional<ExactNumberSettings> parse(const std::string& text) {
        ExactNumberSettings out;
        Sax sax(out);
        const bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
        if (!ok || sax.dom.is_errored()) return std::nullopt;
        return out;
    }

    Json value;

    // Pretty text with the original spelling of every held-back number.
    std::string dump() const {
        std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
        for (std::size_t i = 0; i < raw_.size(); ++i) {
            const std::string placeholder = Json(placeholder_text(i)).dump();
            for (auto pos = text.find(placeholder); pos != std::string::npos;
                 pos = text.find(placeholder, pos + raw_[i].size()))
                text.replace(pos, placeholder.size(), raw_[i]);
        }
        return text;
    }

private:
    std::string placeholder_text(std::size_t i) const { return marker_ + std::to_string(i); }

    // Builds `value` through the library's own tree builder, diverting numbers.
    struct Sax {
        explicit Sax(ExactNumberSettings& o) : owner(o), dom(o.value, /*allow_exceptions=*/false) {}
        ExactNumberSettings& owner;
        nlohmann::detail::json_sax_dom_parser<Json> dom;

        bool null() { return dom.null(); }
        bool boolean(bool v) { return dom.boolean(v); }
        bool number_integer(Json::number_integer_t v) { return dom.number_integer(v); }
        bool number_unsigned(Json::number_unsigned_t v) { return dom.number_unsigned(v); }
        bool number_float(Json::number_float_t v, const std::string& raw) {
            if (Json(v).dump() == raw) return dom.number_float(v, raw);
            std::string placeholder = owner.placeholder_text(owner.raw_.size());
            owner.raw_.push_back(raw);
            return dom.string(placeholder);
        }
        bool string(std::string& v) { return dom.string(v); }
        bool binary(Json::binary_t& v) { return dom.binary(v); }
        bool start_object(std::size_t n) { return dom.start_object(n); }
        bool key(std::string& k) { return dom.key(k); }
        bool end_object() { return dom.end_object(); }
        bool start_array(std::size_t n) { return dom.start_array(n); }
        bool end_array() { return dom.end_array(); }
        template <class Exception>
        bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
            return dom.parse_error(pos, token, ex);
        }
    };

    std::string marker_;
    std::vector<std::string> raw_;
};

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

void write_script(const fs::path& dir, std::string_view name, std::string_view label) {
    auto content = assets::find(name);
    std::optional<std::string> err;
    if (!content) {
        err = fmt::format("{} is not embedded in this build", name);
    } else {
        err = write_file(dir / std::string(name), *content);
    }
    if (err) log::warn(fmt::format("Could not write {} hook: {}", label, *err));
}

bool holds_own_command(const Json& hooks) {
    for (const auto& h : hooks) {
        auto cmd = json_str(h, "command");
        if (cmd && cmd->find(kOwnMarker) != std::string::npos) return true;
    }
    return false;
}

Json command_hook(const std::string& command) {
    return Json{{"type", "command"}, {"command", command}};
}

// Adds our two commands to every event of the settings' `hooks` object.
// Returns false when the settings have a shape we cannot merge into; they
// must then be left as they are.
bool merge_settings(Json& settings, const HookCommands& cmds) {
    if (!settings.is_object()) {
        log::warn("Claude Code settings are not a JSON object; hooks not registered");
        return false;
    }
    if (!settings.contains("hooks")) settings["hooks"] = Json::object();
    Json& hooks = settings["hooks"];
    if (!hooks.is_object()) {
        log::warn("Claude Code settings member hooks is not an object; hooks not registered");
        return false;
    }
    for (std::string_view event_sv : kHookEvents) {
        const std::string event(event_sv);
        if (!hooks.contains(event)) hooks[event] = Json::array();
        Json& groups = hooks[event];
        if (!groups.is_array()) {
            log::warn(fmt::format("Claude Code hooks for {} are not an array; event skipped", event));
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [](const Json& g) {
            auto m = json_str(g, "matcher");
            return m && m->empty();
        });
        if (group == groups.end()) {
            groups.push_back(Json{{"matcher", ""},
                                  {"hooks", Json::array({command_hook(cmds.node),
                                                         command_hook(cmds.powershell)})}});
            continue;
        }
        auto inner = group->find("hooks");
        if (inner == group->end() || !inner->is_array()) {
            log::warn(fmt::format(
                "Claude Code hook group for {} has no hooks array; event skipped", event));
            continue;
        }
        if (holds_own_command(*inner)) continue;
        inner->push_back(command_hook(cmds.node));
        inner->push_back(command_hook(cmds.powershell));
    }
    return true;
}

// Returns false when the settings had to be left alone or could not be
// written; the reason is logged as a warning.
bool register_in_settings(const fs::path& home, const HookCommands& cmds) {
    const fs::path settings_path = home / ".claude" / "settings.json";
    std::error_code ec;
    ExactNumberSettings settings;
    const bool exists = fs::exists(settings_path, ec);
    if (ec) {
        log::warn(fmt::format("Could not inspect {}: {}; hooks not registered",
                              settings_path.string(), ec.message()));
        return false;
    }
    if (!exists) {
        fs::create_directories(settings_path.parent_path(), ec);
        settings.value = Json::object();
    } else {
        auto text = read_file(settings_path);
        if (!text) {
            log::warn(fmt::format("Could not read {}; hooks not registered", settings_path.string()));
            return false;
        }
        // The writer recurses, so a text nested deeper than any request body
        // may be is refused before parsing.
        if (!json_nesting_within(*text, kMaxJsonDepth)) {
            log::warn(fmt::format("{} is nested more than {} levels deep; left unchanged, hooks not registered",
                                  settings_path.string(), kMaxJsonDepth));
            return false;
        }
        auto parsed = ExactNumberSettings::parse(*text);
        if (!parsed) {
            log::warn(fmt::format("{} is not valid JSON; left unchanged, hooks not registered",
                                  settings_path.string()));
            return false;
        }
        settings = std::move(*parsed);
    }
    if (!merge_settings(settings.value, cmds)) return false;

    // A symlinked settings file (dotfile managers) is updated at its target
    // rather than being replaced by a plain file; a link to a missing place
    // makes the write fail instead of being replaced.
    fs::path target = settings_path;
    for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
        fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    remove_stale_temp_files(target.parent_path(), legacy_settings_temp);
    auto written = write_file_atomically(target, settings.dump());
    if (!written.ok()) {
        log::warn(fmt::format("Could not write Claude Code settings: {}; hooks not registered",
                              written.error().message));
        return false;
    }
    return true;
}

}  // namespace

HookCommands hook_commands(const fs::path& tavri_dir, std::uint16_t port) {
    std::string dir = tavri_dir.string();
    std::replace(dir.begin(), dir.end(), '\\', '/');
    return HookCommands{
        fmt::format("node {}/observe_hook.mjs --port {}", dir, port),
        fmt::format("powershell -NoProfile -ExecutionPolicy Bypass -File {}/observe_hook.ps1 -Port {}",
                    dir, port),
    };
}

void setup_hooks(std::uint16_t port) {
    try {
        const fs::path home = home_dir();
        const fs::path tavri_dir = home / ".tavri";
        std::error_code ec;
        fs::create_directories(tavri_dir, ec);
        remove_stale_temp_files(tavri_dir);

        (void)write_file(tavri_dir / "port", std::to_string(port));

        write_script(tavri_dir, "observe_hook.mjs", "JS");
        write_script(tavri_dir, "observe_hook.ps1", "PS1");

        // Only a settings file that now holds our commands counts as
        // registered; every other outcome has been warned about.
        if (register_in_settings(home, hook_commands(tavri_dir, port))) {
            log::info(fmt::format("Tavri hooks registered for port {}", port));
        }
    } catch (const std::exception& e) {
        // Installation is a convenience; it must never stop the server start.
        log::warn(fmt::format("Hook installation failed: {}", e.what()));
    }
}

}  // namespace tavri::server
