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
// Keys are keyed hashes (core/secrets.h) of text that was already screened;
// they mean nothing after a restart, so only the call counters are saved
// with the session ("judgement" member of the session file).
//
// Plain values kept in SessionState; callers hold the store's write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tavri/core/json.h"

namespace tavri::server::ingest {

// Calls kept in the ledger (the rules look at the newest few).
inline constexpr std::size_t kLedgerCalls = 64;
// Files whose reads since their last edit are counted.
inline constexpr std::size_t kCountedFiles = 256;

struct CallRecord {
    enum class Kind : std::uint8_t { Other, Read, Edit };
    std::uint64_t number = 0;       // 1-based over the whole session
    std::string agent;              // "root" for the main agent, else the subagent's id
    std::string tool;
    std::string tool_use_id;
    Kind kind = Kind::Other;
    std::string target;             // the file a read or an edit concerns (empty: none)
    std::uint64_t input_key = 0;    // the tool and its normalised input
    std::uint64_t target_key = 0;   // the file (0: none)
    bool finished = false, failed = false;
    std::uint64_t error_key = 0;    // the normalised error text of a failed call
};

// A finding seen at ingestion, raised by the next detection run.
struct PendingFinding {
    std::string category;     // "secret_leak", "prompt_injection"
    std::string description;  // names the kind and where it was, never the value
    std::uint64_t key = 0;
    std::string severity;     // "Critical", "Error"
    double confidence = 0.0;
};

struct SessionJudgement {
    std::uint64_t calls = 0;     // tool calls started
    std::uint64_t finished = 0;  // tool calls ended
    std::uint64_t failed = 0;    // of those, failed
    std::deque<CallRecord> ledger;                    // newest last, at most kLedgerCalls
    std::map<std::uint64_t, std::uint32_t> reads;     // file key -> reads since its last edit
    std::deque<PendingFinding> pending;
    std::set<std::uint64_t> raised;                   // keys of findings already raised
};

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

// The persisted form {"calls", "failed", "finished"}; a missing member
// reads as 0.
Json judgement_to_json(const SessionJudgement& j);
SessionJudgement judgement_from_json(const Json* v);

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
