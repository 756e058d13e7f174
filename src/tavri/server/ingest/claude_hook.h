// Claude Code's raw hook input turned into a hook envelope, on the server.
//
// Claude Code can post a hook's input JSON straight to a URL ("http" hooks),
// with no process spawned per call. The server then builds the very envelope
// the Node.js hook script would have built from the same input, so both
// roads give identical sessions:
//   agentClass "claude-code"; sessionId from `session_id` (else empty: the
//   input names no session and the routes refuse it);
//   agentId from `agent_id`, else `subagent_id`, else "root"; hookName from
//   `hook_event_name`; toolName from `tool_name` (else ""); the payload is
//   the input itself, with `model` filled from the model variables of the
//   Env (core/env.h) when it is missing or empty and base64 images of more than
//   100,000 characters in `tool_response` replaced by "[REDACTED]"; cwd;
//   the time of arrival; the flags of the hook name.
//
// Pure functions: no locks, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavri/core/env.h"
#include "tavri/core/json.h"

namespace tavri::server::ingest {

// The envelope for one hook input, or nothing when the input is not an
// object with a non-empty `hook_event_name` text (such a call is answered
// but ingests nothing). Takes the input by value: the payload is the input.
std::optional<Json> claude_hook_envelope(Json input, std::uint64_t now_ms, const Env& env);

}  // namespace tavri::server::ingest
