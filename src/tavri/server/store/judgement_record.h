// The call ledger the server's rules keep per session (the rules that fill
// it are in server/ingest/judgement.h): plain values kept in the session
// record, guarded by the store's lock, with their file form.
//
// Keys are keyed hashes (core/secrets.h) of text that was already screened;
// they mean nothing after a restart, so only the call counters are saved
// with the session ("judgement" member of the session file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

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
    // Where the runs this call continues began, set when it ends: the first
    // of this agent's calls with the same input up to this one, and (for a
    // failed call) the first of its failures of this tool with the same
    // error. A run longer than the ledger keeps its beginning this way.
    std::uint64_t run_first = 0, failure_run_first = 0;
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

// The persisted form {"calls", "failed", "finished"}; a missing member
// reads as 0.
Json judgement_to_json(const SessionJudgement& j);
SessionJudgement judgement_from_json(const Json* v);

}  // namespace tavri::server::ingest
