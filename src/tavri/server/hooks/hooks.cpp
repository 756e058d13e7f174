#include "tavri/server/hooks/hooks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tavri/core/atomic_file.h"
#include "tavri/core/hook_events.h"
#include "tavri/core/json.h"
#include "tavri/core/log.h"
#include "tavri/core/platform.h"
#include "tavri/core/uuid.h"
#include "tavri/server/app/assets.h"
#include "tavri/server/hooks/claude_cli.h"
#include "tavri/server/app/home_guard.h"
#include "tavri/server/app/install_token.h"
#include "tavri/server/store/json_limits.h"

namespace fs = std::filesystem;

namespace tavri::server {

namespace {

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

bool write_script(const fs::path& dir, std::string_view name, std::string_view label) {
    auto content = assets::find(name);
    std::optional<std::string> err;
    if (!content) {
        err = fmt::format("{} is not embedded in this build", name);
    } else {
        err = write_file(dir / std::string(name), *content);
    }
    if (err) log::warn(fmt::format("Could not write {} hook: {}", label, *err));
    return !err;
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

// The hook objects one event gets in a mode. Claude Code runs http hooks
// for every event but SessionStart (checked with the CLI; Notification
// could not be triggered in a non-interactive run), so those two keep the
// commands of command mode: a process per session start, not per tool call.
Json wanted_hooks(HookMode mode, const HookEventRow& event, const HookCommands& cmds, std::uint16_t port,
                  const std::string& token) {
    if (mode == HookMode::Http && event.http_hook)
        return Json::array({http_hook(port, token)});
    return Json::array({command_hook(cmds.chosen())});
}

std::vector<Json> own_hooks_of(const Json& inner) {
    std::vector<Json> own;
    for (const auto& h : inner)
        if (is_own_hook(h)) own.push_back(h);
    return own;
}

bool holds_own_http(const Json& inner) {
    return std::any_of(inner.begin(), inner.end(),
                       [](const Json& h) { return is_own_hook(h) && json_str(h, "type") == "http"; });
}

// Brings the empty-matcher group of one event to the mode's hook objects.
// Command mode keeps the rule that any command naming "tavri" means an
// earlier installation (perhaps on another port) that is left as it is;
// only our http hooks make it rewrite the group. Http mode replaces
// whatever hook objects of ours the group holds, unless they already are
// exactly the wanted ones.
// True when the group holds the two commands (Node.js and PowerShell)
// earlier versions registered side by side: replaced by the one command.
bool holds_former_pair(const Json& inner) {
    bool node = false, ps1 = false;
    for (const auto& h : inner) {
        if (!is_own_hook(h) || json_str(h, "type") == "http") continue;
        const std::string cmd = json_str(h, "command").value_or("");
        node = node || cmd.find("observe_hook.mjs") != std::string::npos;
        ps1 = ps1 || cmd.find("observe_hook.ps1") != std::string::npos;
    }
    return node && ps1;
}

void merge_event(Json& inner, HookMode mode, const Json& wanted) {
    if (mode == HookMode::Command) {
        if (holds_own_command(inner) && !holds_own_http(inner) && !holds_former_pair(inner)) return;
    } else if (Json(own_hooks_of(inner)) == wanted) {
        return;
    }
    Json kept = Json::array();
    for (auto& h : inner)
        if (!is_own_hook(h)) kept.push_back(std::move(h));
    for (const auto& h : wanted) kept.push_back(h);
    inner = std::move(kept);
}

// Adds our hook objects to every event of the settings' `hooks` object.
// Returns false when the settings have a shape we cannot merge into; they
// must then be left as they are.
bool merge_settings(Json& settings, const HookCommands& cmds, HookMode mode, std::uint16_t port,
                    const std::string& token) {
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
    for (const HookEventRow& row : hook_event_rows()) {
        if (!row.installed) continue;
        const std::string event(row.name);
        const Json wanted = wanted_hooks(mode, row, cmds, port, token);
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
            groups.push_back(Json{{"matcher", ""}, {"hooks", wanted}});
            continue;
        }
        auto inner = group->find("hooks");
        if (inner == group->end() || !inner->is_array()) {
            log::warn(fmt::format(
                "Claude Code hook group for {} has no hooks array; event skipped", event));
            continue;
        }
        merge_event(*inner, mode, wanted);
    }
    return true;
}

// Removes every hook object of ours from every group of every event; a
// group or event left empty by that removal goes too. Returns how many hook
// objects were removed.
std::size_t remove_own_hooks(Json& settings) {
    std::size_t removed = 0;
    if (!settings.is_object()) return 0;
    auto hooks_it = settings.find("hooks");
    if (hooks_it == settings.end() || !hooks_it->is_object()) return 0;
    Json* hooks = &*hooks_it;
    for (auto ev = hooks->begin(); ev != hooks->end();) {
        if (!ev->is_array()) {
            ++ev;
            continue;
        }
        Json groups = Json::array();
        bool changed = false;
        for (auto& g : *ev) {
            auto inner = g.is_object() ? g.find("hooks") : g.end();
            if (!g.is_object() || inner == g.end() || !inner->is_array()) {
                groups.push_back(std::move(g));
                continue;
            }
            Json kept = Json::array();
            for (auto& h : *inner) {
                if (is_own_hook(h)) {
                    ++removed;
                    changed = true;
                } else {
                    kept.push_back(std::move(h));
                }
            }
            const bool emptied = kept.empty() && !inner->empty();
            *inner = std::move(kept);
            if (!emptied) groups.push_back(std::move(g));
        }
        const bool event_emptied = changed && groups.empty();
        *ev = std::move(groups);
        ev = event_emptied ? hooks->erase(ev) : std::next(ev);
    }
    return removed;
}

fs::path settings_path_of(const Env& env) { return env.claude_dir() / "settings.json"; }

// Reads the settings (an absent file is an empty object); nothing, with a
// warning ending in `outcome`, when they cannot be read or parsed.
std::optional<ExactNumberSettings> read_settings(const fs::path& settings_path, std::string_view outcome) {
    std::error_code ec;
    ExactNumberSettings settings;
    const bool exists = fs::exists(settings_path, ec);
    if (ec) {
        log::warn(fmt::format("Could not inspect {}: {}; {}", settings_path.string(), ec.message(), outcome));
        return std::nullopt;
    }
    if (!exists) {
        settings.value = Json::object();
        return settings;
    }
    auto text = read_file(settings_path);
    if (!text) {
        log::warn(fmt::format("Could not read {}; {}", settings_path.string(), outcome));
        return std::nullopt;
    }
    // The writer recurses, so a text nested deeper than any request body
    // may be is refused before parsing.
    if (!json_nesting_within(*text, kMaxJsonDepth)) {
        log::warn(fmt::format("{} is nested more than {} levels deep; left unchanged, {}", settings_path.string(),
                              kMaxJsonDepth, outcome));
        return std::nullopt;
    }
    auto parsed = ExactNumberSettings::parse(*text);
    if (!parsed) {
        log::warn(fmt::format("{} is not valid JSON; left unchanged, {}", settings_path.string(), outcome));
        return std::nullopt;
    }
    return parsed;
}

// Writes the settings back; false (with a warning) when that failed.
bool write_settings(const fs::path& settings_path, const ExactNumberSettings& settings, std::string_view outcome) {
    std::error_code ec;
    fs::create_directories(settings_path.parent_path(), ec);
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
    auto written = write_file_atomically(target, settings.dump(), AtomicWrite::SyncDirectory, FileAccess::AsBefore);
    if (!written.ok()) {
        log::warn(fmt::format("Could not write Claude Code settings: {}; {}", written.error().message, outcome));
        return false;
    }
    return true;
}

// Returns false when the settings had to be left alone or could not be
// written; the reason is logged as a warning.
bool register_in_settings(const Env& env, const HookCommands& cmds, HookMode mode, std::uint16_t port,
                          const std::string& token) {
    constexpr std::string_view outcome = "hooks not registered";
    const fs::path path = settings_path_of(env);
    auto settings = read_settings(path, outcome);
    if (!settings || !merge_settings(settings->value, cmds, mode, port, token)) return false;
    return write_settings(path, *settings, outcome);
}

}  // namespace

namespace {

// `path` as one word of a hook command: forward slashes, in double quotes.
// The POSIX shell's specials inside double quotes are escaped; Windows
// names cannot hold a double quote.
std::string quoted_path(const fs::path& path, HookShell shell) {
    std::string p = platform::path_to_utf8(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string out = "\"";
    for (char c : p) {
        if (shell == HookShell::Posix && (c == '"' || c == '$' || c == '`' || c == '\\')) out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

HookCommands hook_commands(const fs::path& tavri_dir, std::uint16_t port, HookShell shell,
                           const std::optional<fs::path>& node) {
    HookCommands c;
    c.node = fmt::format("{} {} --port {}", node ? quoted_path(*node, shell) : std::string("node"),
                         quoted_path(tavri_dir / "observe_hook.mjs", shell), port);
    c.powershell = fmt::format("powershell -NoProfile -ExecutionPolicy Bypass -File {} -Port {}",
                               quoted_path(tavri_dir / "observe_hook.ps1", shell), port);
    c.use_powershell = shell == HookShell::Windows && !node;
    return c;
}

HookCommands hook_commands(const Env& env, std::uint16_t port) {
#if defined(_WIN32)
    constexpr HookShell shell = HookShell::Windows;
#else
    constexpr HookShell shell = HookShell::Posix;
#endif
    return hook_commands(env.tavri_dir(), port, shell, env.find_program("node"));
}

const char* to_string(HookMode mode) {
    switch (mode) {
        case HookMode::Command: return "command";
        case HookMode::Http: return "http";
        case HookMode::None: return "none";
        case HookMode::Auto: return "auto";
    }
    return "command";
}

std::optional<HookMode> parse_hook_mode(std::string_view word) {
    for (HookMode m : {HookMode::Command, HookMode::Http, HookMode::None, HookMode::Auto})
        if (word == to_string(m)) return m;
    return std::nullopt;
}

std::vector<std::string> hook_events() {
    std::vector<std::string> out;
    for (const HookEventRow& r : hook_event_rows())
        if (r.installed) out.emplace_back(r.name);
    return out;
}

Json http_hook(std::uint16_t port, const std::string& token) {
    return Json{{"type", "http"},
                {"url", fmt::format("http://127.0.0.1:{}{}", port, kHookRoute)},
                {"timeout", 5},
                {"headers", {{"Authorization", bearer_header(token)}}}};
}

bool is_own_hook(const Json& hook) {
    if (!hook.is_object()) return false;
    if (auto url = json_str(hook, "url"); url && json_str(hook, "type") == "http")
        return url->find(kHookRoute) != std::string::npos;
    auto cmd = json_str(hook, "command");
    return cmd && (cmd->find("/.tavri/observe_hook.mjs") != std::string::npos ||
                   cmd->find("/.tavri/observe_hook.ps1") != std::string::npos);
}

void setup_hooks(const Env& env, std::uint16_t port, HookMode mode) { (void)install_hooks(env, port, mode); }

bool install_hooks(const Env& env, std::uint16_t port, HookMode mode) {
    if (mode == HookMode::Auto) mode = choose_hook_mode(env).mode;
    if (mode == HookMode::None) {
        log::info("Hook installation skipped (hooks mode none)");
        return false;
    }
    try {
        const fs::path tavri_dir = env.tavri_dir();
        ensure_private_dir(tavri_dir);
        remove_stale_temp_files(tavri_dir);

        (void)write_file(tavri_dir / "port", std::to_string(port));
        // The scripts read it and the http hooks carry it: without it every
        // post would be refused.
        const InstallToken token = load_or_create_install_token(tavri_dir);
        if (!token.problem.empty()) {
            log::warn(fmt::format("Hooks not registered: the install token could not be written: {}", token.problem));
            return false;
        }

        // The commands run these scripts: without them there is nothing to register.
        const bool js = write_script(tavri_dir, "observe_hook.mjs", "JS");
        const bool ps1 = write_script(tavri_dir, "observe_hook.ps1", "PS1");
        if (!js || !ps1) {
            log::warn("Hooks not registered: their scripts could not be written");
            return false;
        }

        // Only a settings file that now holds our hooks counts as
        // registered; every other outcome has been warned about.
        if (register_in_settings(env, hook_commands(env, port), mode, port, token.value)) {
            log::info(fmt::format("Tavri hooks registered for port {}", port));
            return true;
        }
    } catch (const std::exception& e) {
        // Installation is a convenience; it must never stop the server start.
        log::warn(fmt::format("Hook installation failed: {}", e.what()));
    }
    return false;
}

namespace {

constexpr std::string_view kTelemetryEndpointVar = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr std::string_view kTelemetryHeadersVar = "OTEL_EXPORTER_OTLP_HEADERS";
constexpr std::string_view kTelemetryHeadersPrefix = "Authorization=Bearer ";

// Whether an exporter headers value is one we write (with any token).
bool own_headers(const Json& value) {
    if (!value.is_string()) return false;
    std::string_view v = value.get_ref<const std::string&>();
    return v.starts_with(kTelemetryHeadersPrefix) && is_install_token(v.substr(kTelemetryHeadersPrefix.size()));
}
// Whether `value` of the variable `name` is ours, as `wanted` is.
bool ours_as_wanted(std::string_view name, const Json& value, const std::string& wanted) {
    return name == kTelemetryHeadersVar ? own_headers(value) : value == wanted;
}

// The port of an endpoint of the form we write ("http://127.0.0.1:N").
std::optional<std::uint16_t> own_endpoint_port(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    constexpr std::string_view prefix = "http://127.0.0.1:";
    std::string_view v = value.get_ref<const std::string&>();
    if (!v.starts_with(prefix)) return std::nullopt;
    v.remove_prefix(prefix.size());
    if (v.empty() || v.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Removes our telemetry variables: only when the endpoint is one of ours,
// each of the five that still holds the value we write. Returns how many.
std::size_t remove_telemetry_env(Json& settings) {
    if (!settings.is_object()) return 0;
    auto env = settings.find("env");
    if (env == settings.end() || !env->is_object()) return 0;
    auto endpoint = env->find(kTelemetryEndpointVar);
    if (endpoint == env->end()) return 0;
    const auto port = own_endpoint_port(*endpoint);
    if (!port) return 0;
    std::size_t removed = 0;
    for (const auto& [name, value] : telemetry_env(*port, {})) {
        auto it = env->find(name);
        if (it == env->end() || !ours_as_wanted(name, *it, value)) continue;
        env->erase(it);
        ++removed;
    }
    if (env->empty()) settings.erase(env);
    return removed;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> telemetry_env(std::uint16_t port, const std::string& token) {
    return {
        {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
        {"OTEL_LOGS_EXPORTER", "otlp"},
        {"OTEL_METRICS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
        {std::string(kTelemetryEndpointVar), fmt::format("http://127.0.0.1:{}", port)},
        {std::string(kTelemetryHeadersVar), fmt::format("{}{}", kTelemetryHeadersPrefix, token)},
    };
}

TelemetryEnvResult install_telemetry_env(const Env& env, std::uint16_t port) {
    constexpr std::string_view outcome = "telemetry not turned on";
    try {
        const fs::path path = settings_path_of(env);
        const InstallToken token = load_or_create_install_token(env.tavri_dir());
        if (!token.problem.empty())
            return {false, fmt::format("the install token could not be written ({}); telemetry not turned on",
                                       token.problem)};
        auto settings = read_settings(path, outcome);
        if (!settings) return {false, "the Claude Code settings could not be read (see the warning above)"};
        Json& root = settings->value;
        if (!root.is_object()) return {false, "the Claude Code settings are not a JSON object"};
        if (!root.contains("env")) root["env"] = Json::object();
        Json& vars = root["env"];
        if (!vars.is_object()) return {false, "the env member of the Claude Code settings is not an object"};
        bool changed = false;
        for (const auto& [name, value] : telemetry_env(port, token.value)) {
            auto it = vars.find(name);
            if (it == vars.end()) {
                vars[name] = value;
                changed = true;
            } else if (*it != value) {
                const bool ours = name == kTelemetryEndpointVar ? own_endpoint_port(*it).has_value()
                                  : name == kTelemetryHeadersVar ? own_headers(*it)
                                                                 : false;
                if (!ours)
                    return {false, fmt::format("the settings' env already sets {} to another value; remove it first "
                                               "(telemetry not turned on)",
                                               name)};
                *it = value;  // ours, on another port or with another token
                changed = true;
            }
        }
        if (changed && !write_settings(path, *settings, outcome))
            return {false, "the Claude Code settings could not be written (see the warning above)"};
        return {true, fmt::format("Claude Code telemetry goes to http://127.0.0.1:{}", port)};
    } catch (const std::exception& e) {
        log::warn(fmt::format("Telemetry set-up failed: {}", e.what()));
        return {false, "telemetry set-up failed"};
    }
}

std::optional<std::size_t> uninstall_hooks(const Env& env, std::size_t* telemetry_removed) {
    constexpr std::string_view outcome = "hooks not removed";
    try {
        const fs::path path = settings_path_of(env);
        std::error_code ec;
        if (!fs::exists(path, ec)) return 0;
        auto settings = read_settings(path, outcome);
        if (!settings) return std::nullopt;
        const std::size_t removed = remove_own_hooks(settings->value);
        const std::size_t vars = remove_telemetry_env(settings->value);
        if (telemetry_removed != nullptr) *telemetry_removed = vars;
        if (removed + vars > 0 && !write_settings(path, *settings, outcome)) return std::nullopt;
        return removed;
    } catch (const std::exception& e) {
        log::warn(fmt::format("Hook removal failed: {}", e.what()));
        return std::nullopt;
    }
}

Json hooks_status(const Env& env) {
    const fs::path path = settings_path_of(env);
    Json out = {{"settings", path.string()}, {"readable", false}, {"mode", "none"},
                {"events", Json::object()}, {"ports", Json::array()},
                {"telemetry", {{"enabled", false}, {"port", nullptr}, {"env", Json::object()}}}};
    auto settings = read_settings(path, "hooks status unknown");
    if (!settings) return out;
    out["readable"] = true;
    // Our telemetry variables, whichever of them are set.
    Json telemetry = {{"enabled", false}, {"port", nullptr}, {"env", Json::object()}};
    if (const Json* vars = json_member(settings->value, "env"); vars != nullptr && vars->is_object()) {
        const Json* endpoint = json_member(*vars, kTelemetryEndpointVar);
        const auto port = endpoint ? own_endpoint_port(*endpoint) : std::nullopt;
        bool all = port.has_value();
        for (const auto& [name, value] : telemetry_env(port.value_or(0), {})) {
            const Json* set = json_member(*vars, name);
            const bool headers = name == kTelemetryHeadersVar;
            // The token is never shown.
            if (set != nullptr && set->is_string() && (name != kTelemetryEndpointVar || port))
                telemetry["env"][name] =
                    headers && own_headers(*set) ? fmt::format("{}<token>", kTelemetryHeadersPrefix)
                    : headers                    ? std::string("<set>")
                                                 : set->get<std::string>();
            all = all && set != nullptr && ours_as_wanted(name, *set, value);
        }
        telemetry["enabled"] = all;
        if (port) telemetry["port"] = *port;
    }
    out["telemetry"] = std::move(telemetry);
    std::set<std::string> kinds;
    std::set<std::uint64_t> ports;
    const Json* hooks = json_member(settings->value, "hooks");
    if (hooks == nullptr || !hooks->is_object()) return out;
    for (const auto& [event, groups] : hooks->items()) {
        if (!groups.is_array()) continue;
        Json found = Json::array();
        for (const auto& g : groups) {
            const Json* inner = json_member(g, "hooks");
            if (inner == nullptr || !inner->is_array()) continue;
            for (const auto& h : *inner) {
                if (!is_own_hook(h)) continue;
                const std::string kind = json_str(h, "type") == "http" ? "http" : "command";
                const std::string text = json_str(h, kind == "http" ? "url" : "command").value_or("");
                // The port is the number after ":" in the url, or after --port / -Port in a command.
                for (std::string_view key : {std::string_view(":"), std::string_view("--port "), std::string_view("-Port ")}) {
                    auto pos = text.rfind(key);
                    if (pos == std::string::npos) continue;
                    std::uint64_t p = 0;
                    std::size_t i = pos + key.size(), digits = 0;
                    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
                        p = p * 10 + static_cast<std::uint64_t>(text[i] - '0');
                    if (digits > 0 && p > 0 && p <= 65535) {
                        ports.insert(p);
                        break;
                    }
                }
                kinds.insert(kind);
                // Earlier versions registered two commands per event: one entry.
                if (std::find(found.begin(), found.end(), Json(kind)) == found.end()) found.push_back(kind);
            }
        }
        if (!found.empty()) out["events"][event] = std::move(found);
    }
    // SessionStart always runs the Node.js command; http on any other event
    // means the http mode.
    if (kinds.count("http")) out["mode"] = "http";
    else if (kinds.count("command")) out["mode"] = "command";
    out["ports"] = Json(std::vector<std::uint64_t>(ports.begin(), ports.end()));
    return out;
}

}  // namespace tavri::server
