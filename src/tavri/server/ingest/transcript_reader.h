// Exact token usage and cost from the agent's own transcript file.
//
// Claude Code names its session transcript in every hook input
// (`transcript_path`): a JSON-lines file to which the CLI appends one record
// per message, tool result and bookkeeping step. Two kinds of record matter
// here:
//  - "assistant" records carry the exact usage of one model call
//    (message.id, message.model, message.usage.input_tokens, output_tokens,
//    cache_read_input_tokens, cache_creation_input_tokens). A streamed
//    message can span several records with the same message.id; each id
//    counts once, the first record seen giving its figures.
//  - "cost-state" records carry the CLI's own running account
//    (totalCostUSD, modelUsage per model); the latest one is kept.
//  - "system" records of subtype "api_error" report a model request that
//    failed and is retried (error.status, retryAttempt, retryInMs); they
//    become failed request records of the session (telemetry/join.h).
//
// Subagents write transcripts of their own, subagents/agent-<id>.jsonl in
// the folder named after the session beside the main transcript. When a
// SubagentStop names its agent_id, that file is read under the same rules
// and with the same cursor logic (kept in the subagent's record); its usage
// adds to the subagent's totals and to the session's.
//
// When an envelope of a PostToolUse, PostToolUseFailure, Stop,
// SubagentStop, PreCompact or SessionEnd hook names a transcript,
// sync_transcript_for_hook reads what was appended since the session's last
// read and adds the new messages' usage exactly as the transcript endpoint
// adds posted totals (transcript_rule: the four totals, the model name when
// the session has none, a TokenUsage event on the live channel). The newest
// new message also gives a context pressure reading: its whole prompt
// (input, cache read and cache write tokens) over the model's context
// window. Reading at every tool result keeps token figures and pressure
// current while the agent works, so cost and context findings come at the
// call where they arise. Ingestion calls it before the envelope's
// completion rules, so a session whose transcript is readable never also
// gets a token estimate.
//
// Safety rules:
//  - Only a regular file whose real path (every symbolic link resolved) lies
//    under <home>/.claude/projects and ends in ".jsonl" is read. The file
//    actually opened is checked again (no following of a final link, its
//    path the system gives for the open file still the one checked, its
//    status regular), so a link
//    swapped in between the check and the open is refused too. FIFOs and
//    devices never block the read. A refused path is logged once, at warning
//    level, and otherwise ignored.
//  - One read takes at most kTranscriptReadLimit bytes from where the last
//    one stopped. What one turn appends (kilobytes) is read on the request
//    path in well under a millisecond (bench/bench_transcript.py); a backlog
//    above kInlineReadLimit is read by a background worker instead, so a
//    hook's answer never waits for it.
//  - One hook makes at most kTranscriptBytesPerHook bytes be read; what
//    lies beyond waits for the session's next hook (a huge or sparse file
//    costs a bounded amount of work per hook, never all of it at once).
//    Each session (or subagent) waits in the background queue at most once:
//    hooks arriving while it waits add nothing. The queue holds at most
//    kMaxQueuedTranscriptReads sessions; a backlog arriving when it is full
//    is left for that session's next hook (logged).
//  - Only complete lines are consumed: a partial last line, or trailing lines
//    that do not parse, are read again next time. A line longer than the read
//    limit is skipped to its end over as many reads as it takes.
//  - A file that shrank or was replaced (another inode, another path) is read
//    again from the start; the message ids already counted are kept with the
//    session (and saved with it), so nothing is counted twice.
//
// Thread safety: all functions may be called from any thread. The file is
// read with no lock held; the store's write lock is taken briefly to apply
// each read, and the live event is sent after it is released. Backlogs are
// read by one process-wide worker thread (lower priority, started on first
// use, joined at exit) that holds only a weak reference to the store.
// Concurrent reads of one session's transcript are safe: the counted
// message ids, checked under the write lock, decide what is added.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/events.h"
#include "tavri/core/json.h"
#include "tavri/core/result.h"
#include "tavri/server/store/limits.h"
#include "tavri/server/store/store.h"
#include "tavri/server/telemetry/join.h"

namespace tavri::server::ingest {

// Context window assumed for a model: 1,000,000 tokens for the long-context
// variants ("[1m]" or "-1m" in the name), else this.
inline constexpr std::uint64_t kDefaultContextWindow = 200'000;
std::uint64_t context_window(std::string_view model);

// PostToolUse, PostToolUseFailure, Stop, SubagentStop, PreCompact and
// SessionEnd: the hooks after which the transcript holds new model calls.
bool hook_reads_transcript(std::string_view hook_name);

// <Claude Code config folder>/projects (Env::claude_dir: CLAUDE_CONFIG_DIR
// or <home>/.claude): the only folder transcripts are read from.
std::filesystem::path transcript_root(const Env& env);

// The real path of `path` when it may be read: absolute, resolvable, under
// the real path of `root`, ending in ".jsonl" and a regular file. Otherwise
// the reason, as a short text.
Result<std::filesystem::path, std::string> check_transcript_path(std::string_view path,
                                                                const std::filesystem::path& root);

// Usage of one model call.
struct MessageUsage {
    std::string id, model;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// What one read found.
struct TranscriptRead {
    std::string path;            // real path of the file read
    std::uint64_t file_id = 0;   // its inode
    std::uint64_t start = 0;     // byte offset the read began at
    std::uint64_t end = 0;       // complete lines consumed up to here
    bool skip_line = false;      // the read ended inside an over-long line
    bool restarted = false;      // began again at 0: the file shrank or was replaced
    std::vector<MessageUsage> messages;  // first record of each id, in file order
    Json cli_cost;               // {"model_usage", "total_cost_usd"} of the latest cost record, or null
    std::vector<telemetry::RetriedError> api_errors;  // retried API errors, in file order
};

// Reads the lines appended after `from` (the session's cursor; its message
// ids are not used here) from the transcript at `path`, at most `limit`
// bytes. The error is the reason the path was refused or could not be read.
Result<TranscriptRead, std::string> read_transcript(std::string_view path, const TranscriptCursor& from,
                                                    const std::filesystem::path& root,
                                                    std::uint64_t limit = kTranscriptReadLimit);

// Applies a read to the session (the caller holds the write lock): moves the
// cursor, records the new message ids and the cost record, and adds the
// usage of the messages not counted before through transcript_rule. Returns
// the TokenUsage event stored, for the live channel, or nothing.
std::optional<AgentEvent> apply_transcript_read(SessionState& s, const TranscriptRead& r, Timestamp now);

// The same for the transcript of the subagent `agent_id`: moves that
// subagent's cursor, adds the new messages (ids shared with the session's
// own, so nothing counts twice) to its totals and, through transcript_rule,
// to the session's, with a TokenUsage event of the subagent.
std::optional<AgentEvent> apply_subagent_transcript_read(SessionState& s, const std::string& agent_id,
                                                         const TranscriptRead& r, Timestamp now);

// Where the transcript of subagent `agent_id` lies, beside the main
// transcript at `transcript_path`; nothing for an id that is not a plain
// name ([A-Za-z0-9_-], at most 128 bytes).
std::optional<std::filesystem::path> subagent_transcript_path(std::string_view transcript_path,
                                                              std::string_view agent_id);

// The whole step for one envelope: when `hook_name` reads transcripts and the
// payload names one, reads it and applies it to the session (which must
// exist already); a SubagentStop with an agent_id also reads that
// subagent's transcript. When at most kInlineReadLimit bytes wait to be read (the
// usual case: one turn since the last Stop) the read happens right here;
// a larger backlog (a long session seen for the first time) only places the
// session's cursor on the file here and is read by a background worker, in
// bounded reads, so the hook's answer is never held up. Refusals and read
// errors are logged (a refused path once) and change nothing. `root` is
// transcript_root() of the server's Env; empty, nothing is read. The
// TokenUsage events a read adds are stamped with `clock` (the Env's) when
// they are applied.
void sync_transcript_for_hook(const std::shared_ptr<SessionStore>& store, const std::string& session_id,
                              std::string_view hook_name, const Json& payload, const std::filesystem::path& root,
                              const Clock& clock);

// Blocks until the background worker has no read queued or running (for
// tests and benchmarks).
void wait_for_background_transcript_reads();

}  // namespace tavri::server::ingest
