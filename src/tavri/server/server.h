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
#pragma once

#include <cstdint>
#include <string>

#include "tavri/core/result.h"
#include "tavri/server/export/otel_config.h"
#include "tavri/server/hooks.h"
#include "tavri/server/remediation_mode.h"

namespace tavri::server {

// `hooks` chooses how Claude Code's hooks are installed (see hooks.h);
// `remediation` is the starting remediation mode of the harness
// configuration (remediation_mode.h), changeable while the server runs.
// `otlp` is the OpenTelemetry export asked for at start (what the
// environment gives fills what it leaves open; export/otel_config.h); a bad
// endpoint or header list is a start-up error. At shutdown what waits for
// export is sent within a few seconds, before the sessions are saved.
Result<Unit, std::string> run_server(std::uint16_t port, HookMode hooks = HookMode::Command,
                                     RemediationMode remediation = RemediationMode::Observe,
                                     const exporting::StartupExport& otlp = {});

}  // namespace tavri::server
