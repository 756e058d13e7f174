// What the agent receives for each intervention: the one table from an
// Intervention variant to the words of a hook answer.
//
// Every text starts with "tavri harness: " so the agent (and the user
// reading its transcript) knows where it comes from, is cut to a short
// length and passes through redact_secrets, so a credential that a finding
// quoted is never handed to the agent again. A tool name appears only when
// it is made of letters, digits, '_', '-', '.' and ':'; any other name is
// never quoted to the agent ("the tool of this call").
//
// Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/intervention.h"
#include "tavri/core/json.h"

namespace tavri::server::remediation {

inline constexpr std::string_view kTextPrefix = "tavri harness: ";
// Longest text handed to the agent, in bytes (cut on a character boundary).
inline constexpr std::size_t kMaxAgentText = 600;

// How an intervention reaches the agent.
struct AgentMessage {
    // Blocking interventions (CircuitBreak, Quarantine, Pause, Isolate)
    // deny tool calls in enforce mode; every other one is advice.
    bool blocking = false;
    // The gist without the prefix ("circuit break: ..."); for a blocking
    // one it is also the block's reason.
    std::string gist;
    // Isolate at ToolRestrict: only this tool is denied.
    std::optional<std::string> only_tool;
};

// The message for an intervention, or nothing for one that asks nothing
// of the agent (Resume). `hook_tool` is the tool of the hook call the
// intervention arose on; a tool-restricting isolation denies the tool its
// reason names ('Bash' in single quotes), else that one.
std::optional<AgentMessage> agent_message(const Intervention& iv, std::string_view hook_tool);

// Additional context for advice, or for a blocking intervention in advise
// mode (no call is denied, the agent is told to stop and check).
std::string advice_text(const AgentMessage& m);
// What a block denies: every call, the calls of one tool, or the calls
// that can send data out of the machine.
struct BlockScope {
    std::optional<std::string> only_tool;
    bool outbound = false;
};

// Additional context when a block is raised in enforce mode.
std::string block_notice_text(std::string_view gist, const BlockScope& scope);
// The reason of a denied tool call.
std::string deny_text(std::string_view gist, const BlockScope& scope);

// Every credential replaced by "[redacted:<type>]": the system's one
// redaction (core/secrets.h), applied once more to every text before it is
// handed to the agent.
std::string redact_secrets(std::string_view text);

// Whether a tool call can send data out of the machine: WebFetch,
// WebSearch, any MCP tool ("mcp__..."), and a Bash or PowerShell command
// that runs curl, wget, nc, ncat, netcat, socat, telnet, ssh, scp, sftp,
// rsync, ftp or PowerShell's web cmdlets.
bool sends_data_out(std::string_view tool, const Json& tool_input);

}  // namespace tavri::server::remediation
