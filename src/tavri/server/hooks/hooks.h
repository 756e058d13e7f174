// Claude Code hook installation.
//
// setup_hooks(env, port) writes, in the Env's home (core/env.h), ~/.tavri/port, ~/.tavri/token when missing
// (install_token.h), ~/.tavri/observe_hook.mjs and
// ~/.tavri/observe_hook.ps1 (embedded at build time) and merges the two
// hook commands into the Claude Code settings (Env::claude_dir(), by default
// ~/.claude/settings.json) for twelve hook events, the
// settings only once both scripts are written (a command running a
// missing script is never registered). It never fails the caller:
// problems are ignored or logged as warnings. The folder and the files it
// writes there are private to the user (0700, 0600).
//
// Every file is replaced through write_file_atomically, so the settings
// keep their mode and owner, a read-only settings file is left alone (with a
// warning), and numbers in the settings are written back exactly as they
// were read. A settings file that is not valid JSON, or nested deeper than
// kMaxJsonDepth, is left unchanged. "Tavri hooks registered for port {}" is
// logged only when the settings file really holds the commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/json.h"

namespace tavri::server {

// How the hooks reach the server.
//   command: every hook call runs the Node.js command (and the PowerShell
//            one beside it, which posts only where Node.js is missing);
//   http:    Claude Code posts each hook input itself to
//            POST /api/v1/ingest/hook, no process spawned; SessionStart and
//            Notification keep the two commands (Claude Code runs no http
//            hooks for SessionStart; Notification could not be checked);
//   none:    nothing is installed or changed;
//   auto:    http where the installed Claude Code posts http hooks, command
//            otherwise (claude_cli.h); resolved before anything is written.
enum class HookMode { Command, Http, None, Auto };
const char* to_string(HookMode mode);  // "command", "http", "none", "auto"
std::optional<HookMode> parse_hook_mode(std::string_view word);

inline constexpr std::string_view kHookRoute = "/api/v1/ingest/hook";

// The hook events registered, in the order they are merged.
std::vector<std::string> hook_events();

void setup_hooks(const Env& env, std::uint16_t port, HookMode mode = HookMode::Command);
// The same, telling whether the settings now hold our hooks (false for
// mode none and for every failure, each warned about). Mode auto is
// resolved here when the caller has not done so.
bool install_hooks(const Env& env, std::uint16_t port, HookMode mode);

// Switching modes between starts: in http mode every hook object of ours in
// the empty-matcher group of an event is replaced by the mode's objects; in
// command mode an event that holds a command naming "tavri" and no http hook
// of ours is left as it is (an earlier installation, perhaps on another
// port), otherwise our objects are replaced. Other tools' hooks are never
// touched.
//
// Ours: an http hook whose url holds the hook route, or a command running
// one of the two scripts in a .tavri directory.
bool is_own_hook(const Json& hook);
// {"type": "http", "url": "http://127.0.0.1:{port}/api/v1/ingest/hook", "timeout": 5,
//  "headers": {"Authorization": "Bearer {token}"}}: Claude Code sends the
// install token (install_token.h) with every post.
Json http_hook(std::uint16_t port, const std::string& token);

// Removes exactly our hook objects from the settings (a group or event that
// only they filled goes with them), and our telemetry variables (below).
// The number of hook objects removed, or nothing when the settings could
// not be read, parsed or written (warned about); `telemetry_removed`, when
// given, receives the number of variables removed.
std::optional<std::size_t> uninstall_hooks(const Env& env, std::size_t* telemetry_removed = nullptr);

// ---- telemetry (opt-in) ----
//
// Claude Code sends its own OpenTelemetry (request costs, tokens, API
// errors, tool decisions) when its environment says so. `tavri hooks
// install --telemetry` merges these variables into the `env` object of the
// settings, pointing the exporter at the server's OTLP receiver:
//   CLAUDE_CODE_ENABLE_TELEMETRY=1, OTEL_LOGS_EXPORTER=otlp,
//   OTEL_METRICS_EXPORTER=otlp, OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf,
//   OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:{port},
//   OTEL_EXPORTER_OTLP_HEADERS=Authorization=Bearer {token}
// Nothing installs them otherwise. A variable already set to another value
// is a conflict (the user's own exporter set-up): nothing is changed and
// the answer names the variable (never its value). An endpoint of ours on
// another port (http://127.0.0.1:N) is moved to `port`, and headers of ours
// ("Authorization=Bearer " and a token) to the current token.
struct TelemetryEnvResult {
    bool ok = false;
    std::string message;  // what was done, or why nothing was
};
TelemetryEnvResult install_telemetry_env(const Env& env, std::uint16_t port);
// The variables, in the order above.
std::vector<std::pair<std::string, std::string>> telemetry_env(std::uint16_t port, const std::string& token);

// What the settings hold of ours: {"settings": path, "readable": bool,
// "mode": "command" | "http" | "none", "events": {event: ["command" |
// "http", ...]}, "ports": [ports named by our hooks], "telemetry":
// {"enabled": bool (all six variables ours), "port": the endpoint's port or
// null, "env": {variable: value} of the six that are set, the token shown
// as "<token>"}}.
Json hooks_status(const Env& env);

// The command registered for every hook event, chosen when the hooks are
// installed: Node.js running observe_hook.mjs, by the absolute path of the
// node found on PATH (so the hook does not depend on the agent's PATH), or
// plain "node" where none is found; on Windows without Node.js, PowerShell
// running observe_hook.ps1. One command per event, never both. Paths are in
// double quotes with forward slashes (a home such as "C:\Users\John Smith"
// stays one word; both shells on Windows accept the slashes).
enum class HookShell { Posix, Windows };
struct HookCommands {
    std::string node;
    std::string powershell;
    bool use_powershell = false;
    const std::string& chosen() const { return use_powershell ? powershell : node; }
};
// For the given system and Node.js executable (nullopt: none found).
HookCommands hook_commands(const std::filesystem::path& tavri_dir, std::uint16_t port, HookShell shell,
                           const std::optional<std::filesystem::path>& node);
// For this machine: the Env's ~/.tavri, and node looked up on its PATH.
HookCommands hook_commands(const Env& env, std::uint16_t port);

}  // namespace tavri::server
