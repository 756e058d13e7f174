/*
 * Decides whether Claude Code should get http or command hooks by running the CLI with --version
 * and reading the first three-part number it prints. probe_claude_cli finds and runs the
 * executable, choose_hook_mode turns that probe into a mode and a reason in words, and
 * resolve_hook_mode probes only when the auto mode is asked for. to_json reports the choice, with
 * nulls when no CLI was found or no version was read.
 */
#include "tavri/server/hooks/claude_cli.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "tavri/core/platform.h"

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxOutput = 4096;  // a version line is a few dozen bytes

}  // namespace

std::optional<CliVersion> parse_cli_version(std::string_view text) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        // A match may start only at a digit not preceded by a digit, so in "x12.3.4" the scan
        // starts at 1, never at 2.
        if (text[start] < '0' || text[start] > '9' || (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9'))
            continue;
        CliVersion v{};
        std::size_t i = start;
        bool ok = true;
        for (std::size_t part = 0; part < 3 && ok; ++part) {
            if (part > 0) {
                // A missing dot rejects this start and the scan moves on: in "1.2 then 3.4.5" both
                // 1 and 2 fail, and 3.4.5 is returned.
                if (i >= text.size() || text[i] != '.') {
                    ok = false;
                    break;
                }
                ++i;
            }
            std::size_t digits = 0;
            unsigned n = 0;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
                if (digits < 9) n = n * 10 + static_cast<unsigned>(text[i] - '0');
            // A part longer than nine digits rejects the start, so n stays below one billion and
            // fits in an unsigned.
            if (digits == 0 || digits > 9) ok = false;
            else v[part] = n;
        }
        if (ok) return v;
    }
    return std::nullopt;
}

std::string to_string(const CliVersion& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

HookModeChoice choose_hook_mode(const CliProbe& probe) {
    HookModeChoice c;
    c.cli = probe.cli;
    if (probe.cli.empty()) {
        // An empty failure means the default name found nothing on PATH.
        c.reason = probe.failure.empty() ? "no claude found on PATH" : probe.failure;
        return c;
    }
    if (!probe.output) {
        c.reason = fmt::format("'{} --version' {}", probe.cli, probe.failure);
        return c;
    }
    c.version = parse_cli_version(*probe.output);
    if (!c.version) {
        c.reason = fmt::format("'{} --version' printed no version", probe.cli);
        return c;
    }
    const std::string first = to_string(kFirstHttpHooksVersion);
    // std::array compares part by part, so 2.1.62 is older and 2.2.0 is newer than 2.1.63.
    if (*c.version < kFirstHttpHooksVersion) {
        c.reason = fmt::format("Claude Code {} ({}) predates http hooks ({} or later)", to_string(*c.version),
                               probe.cli, first);
        return c;
    }
    c.mode = HookMode::Http;
    c.reason = fmt::format("Claude Code {} ({}) supports http hooks ({} or later)", to_string(*c.version),
                           probe.cli, first);
    return c;
}

CliProbe probe_claude_cli(const Env& env) {
    CliProbe probe;
    const std::string name = env.get(kClaudeCliVariable).value_or("claude");
    const auto cli = env.find_program(name);
    if (!cli) {
        // Only a name other than the default that is not found records a failure; a missing
        // default claude leaves it empty.
        if (name != "claude") probe.failure = fmt::format("{}={} names no executable", kClaudeCliVariable, name);
        return probe;
    }
    probe.cli = platform::path_to_utf8(*cli);
    probe.output = platform::run_for_output(*cli, {"--version"},
                                            static_cast<int>(std::chrono::milliseconds(kVersionTimeout).count()),
                                            kMaxOutput, &probe.failure);
    return probe;
}

HookModeChoice choose_hook_mode(const Env& env) { return choose_hook_mode(probe_claude_cli(env)); }

HookModeChoice resolve_hook_mode(HookMode mode, const Env& env) {
    // Any mode other than Auto, None included, is returned as asked without running a process, so
    // cli and version stay empty.
    if (mode == HookMode::Auto) return choose_hook_mode(env);
    HookModeChoice c;
    c.mode = mode;
    c.reason = fmt::format("{} mode asked for", to_string(mode));
    return c;
}

Json to_json(const HookModeChoice& choice) {
    return Json{{"mode", to_string(choice.mode)},
                {"reason", choice.reason},
                {"cli", choice.cli.empty() ? Json(nullptr) : Json(choice.cli)},
                {"version", choice.version ? Json(to_string(*choice.version)) : Json(nullptr)}};
}

}  // namespace tavri::server
