// The dashboard server entry point.
//
// run_server loads the stored sessions, binds the first free loopback port
// from `port` upward (at most port+100, never past 65535), installs the
// Claude Code hooks, prints the banner, serves until SIGINT, SIGTERM or
// SIGHUP, then closes every connection, saves all sessions and returns.
// Start-up failures ("No free port found between {} and {}", "Failed to
// bind to port {}: {}") are returned as the error text before any hook is
// touched; a final save that could not write every session is returned as
// "Could not save {} of {} sessions to {}". A stop signal during start-up
// ends it before the server comes up (a success: nothing was changed).
//
// The stop signals are blocked in the calling thread while it runs (and
// so in every thread it starts); the previous mask is restored on return.
// The socket side lives under server/net/.
//
// Hook mode auto is resolved (claude_cli.h) after the bind, and the choice
// and its reason logged. With a ready file, once the server answers
// requests its JSON {"port", "url", "pid", "hooks": {"mode", "reason",
// "cli", "version"}} is written there (atomically, so a reader never sees
// half of it); it is removed when the server has stopped. A ready file that
// cannot be written stops the server at once with "Could not write the ready
// file {}: {}".
//
// BackgroundServer runs the same server on threads of its own, for a
// program that goes on while it serves: start() returns once it answers
// (or with the start-up failure), stop() ends it as a stop signal would and
// returns the final save's outcome. It prints nothing on standard output
// and leaves the process's signals alone (they stay blocked in its own
// threads only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tavri/core/result.h"
#include "tavri/server/export/otel_config.h"
#include "tavri/server/hooks/hooks.h"
#include "tavri/server/app/remediation_mode.h"

namespace tavri::server {

// `hooks` chooses how Claude Code's hooks are installed (see hooks.h);
// `remediation` is the starting remediation mode of the harness
// configuration (remediation_mode.h), changeable while the server runs.
// `otlp` is the OpenTelemetry export asked for at start (what the
// environment gives fills what it leaves open; export/otel_config.h); a bad
// endpoint or header list is a start-up error. At shutdown what waits for
// export is sent within a few seconds, before the sessions are saved.
struct ServeOptions {
    std::uint16_t port = 3000;  // the first port tried; 0: any free port
    HookMode hooks = HookMode::Command;
    RemediationMode remediation = RemediationMode::Observe;
    std::filesystem::path ready_file;  // empty: none
    exporting::StartupExport otlp;     // the export asked for at start
};
Result<Unit, std::string> run_server(const ServeOptions& options);
Result<Unit, std::string> run_server(std::uint16_t port, HookMode hooks = HookMode::Command,
                                     RemediationMode remediation = RemediationMode::Observe);

class BackgroundServer {
public:
    static Result<std::unique_ptr<BackgroundServer>, std::string> start(const ServeOptions& options);
    // Stops the server when still running.
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    std::uint16_t port() const;
    // The first call stops and waits; later calls return its outcome again.
    Result<Unit, std::string> stop();

    struct State;

private:
    explicit BackgroundServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tavri::server
