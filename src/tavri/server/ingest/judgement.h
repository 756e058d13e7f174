// What the server's rules remember about a session between hook calls.
//
// A hook call is an event, but a tool call is two (PreToolUse, then
// PostToolUse or PostToolUseFailure). The rules judge tool calls: the call
// ledger numbers every call of the session (subagents included) when it
// starts, pairs its end with it (by tool_use_id, else the newest open call
// of that agent and tool), and keeps for the newest calls what a loop is
// made of: the tool and its normalised input, the file a read or an edit
// concerns, whether it failed and with which error. Findings seen while a
// hook input is screened (a credential, an injection) wait here until the
// next detection run raises them, and the keys of findings raised once per
// session are remembered so they are not raised again.
//
// The ledger itself is plain data of the session record
// (store/judgement_record.h); callers hold the store's write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tavri/core/json.h"
#include "tavri/server/store/judgement_record.h"

namespace tavri::server::ingest {

// Notes one hook input in the ledger (PreToolUse opens a call, PostToolUse
// and PostToolUseFailure close one, other hooks change nothing) and returns
// the number of the call it belongs to, or for any other hook the number of
// calls started so far. `payload` is the screened hook input.
std::uint64_t note_call(SessionJudgement& j, std::string_view hook_name, const std::string& agent,
                        const std::string& tool, const Json& payload);

// The newest record of a call number, or null.
const CallRecord* find_call(const SessionJudgement& j, std::uint64_t number);

// Queues a finding unless one with the same key was raised or is waiting.
void add_pending(SessionJudgement& j, PendingFinding f);

// Whether a tool name may appear in a text sent to the agent: 1 to 64
// letters, digits, '_', '-', '.' and ':'. A name that could carry other
// words (quotes, spaces, instructions) is never quoted into an agent's
// context.
bool is_safe_tool_name(std::string_view tool);
// How such a text names a tool: 'Read' (in single quotes) when the name is
// safe, otherwise "the tool of call #n".
std::string agent_tool_name(std::string_view tool, std::uint64_t call);
// The same for a file path (also '/', '~', '+', '@' allowed, up to 256
// characters): else "the file of call #n".
std::string agent_file_name(std::string_view path, std::uint64_t call);

}  // namespace tavri::server::ingest
