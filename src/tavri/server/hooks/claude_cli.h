// Which hook mode the installed Claude Code can take ("auto").
//
// Http hooks cost the agent well under a millisecond per call, command hooks
// start Node.js every time; but Claude Code posts http hooks only from
// version 2.1.63 on (2.1.62 accepts them in the settings and posts nothing).
// The auto mode therefore asks the CLI for its version:
//   - the CLI is the executable named by the environment variable
//     TAVRI_CLAUDE_CLI when it is set and not empty (a path, or a name looked
//     up on PATH), else the first executable `claude` on PATH (both read
//     from the Env given, core/env.h);
//   - it is run as `<cli> --version` (standard input empty, standard error
//     discarded, stop signals at their defaults) for at most kVersionTimeout;
//     the first "N.N.N" of its output is the version;
//   - http from kFirstHttpHooksVersion on; command when the version is older,
//     when no CLI is found, when it fails, times out or prints no version.
// Every choice carries the reason in words, for the banner, `tavri hooks
// status` and `tavri doctor`.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/env.h"
#include "tavri/core/json.h"
#include "tavri/server/hooks/hooks.h"

namespace tavri::server {

using CliVersion = std::array<unsigned, 3>;

inline constexpr CliVersion kFirstHttpHooksVersion{2, 1, 63};
inline constexpr auto kVersionTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kClaudeCliVariable = "TAVRI_CLAUDE_CLI";

// The first "N.N.N" in `text` ("2.1.63 (Claude Code)" -> 2.1.63); nothing
// when there is none or a part does not fit.
std::optional<CliVersion> parse_cli_version(std::string_view text);
std::string to_string(const CliVersion& v);

// What asking the CLI gave.
struct CliProbe {
    std::string cli;                     // the executable asked; empty: none found
    std::optional<std::string> output;   // its standard output when it ran to a zero exit
    std::string failure;                 // why there is no output (not found, timeout, exit status)
};

struct HookModeChoice {
    HookMode mode = HookMode::Command;  // Command or Http
    std::string reason;
    std::string cli;                    // as in CliProbe
    std::optional<CliVersion> version;
};

// The choice for a probe's result (no process is run).
HookModeChoice choose_hook_mode(const CliProbe& probe);
// Finds and asks the CLI (up to kVersionTimeout), then chooses.
CliProbe probe_claude_cli(const Env& env);
HookModeChoice choose_hook_mode(const Env& env);

// `mode` itself, or for HookMode::Auto the probed choice.
HookModeChoice resolve_hook_mode(HookMode mode, const Env& env);

// {"mode": "command" | "http", "reason": text, "cli": path or null,
//  "version": "N.N.N" or null}
Json to_json(const HookModeChoice& choice);

}  // namespace tavri::server
