// The record of one monitored agent session.
//
// A session is a value plus its plumbing:
//
//   SessionSummary  what the session list and the cross-session views read
//                   (names, status, times, counters, tool statistics, the
//                   sizes of the stored lists). Always in memory.
//   SessionBody     the bounded lists (events, observations, findings,
//                   prompts) and what only the rules and the detail views
//                   read. A session idle on disk may keep its body in its
//                   file only (SessionStore loads it when asked).
//   SessionRecord   summary + body: everything stored and shown. A plain
//                   copyable value: a view copies a session by assignment.
//   SessionState    the record plus its plumbing (live channel, intervention
//                   queue, ingestion's observation mirror, the store's save
//                   bookkeeping), owned by the store and never copied.
//
// Every member of SessionRecord is written to the session file and read
// back through the one field list in file_format.h; a new member is added
// there as one row (see that header).
//
// Plain data: no locks inside; SessionStore guards every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/channel.h"
#include "tavri/core/events.h"
#include "tavri/core/health.h"
#include "tavri/core/intervention.h"
#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/broadcast.h"
#include "tavri/server/store/limits.h"
#include "tavri/server/store/judgement_record.h"
#include "tavri/server/store/remediation_record.h"
#include "tavri/server/store/telemetry_record.h"

namespace tavri::server {

namespace ingest {
struct ObservationMirror;  // ingestion's companion of the observation list
}

inline constexpr std::size_t kLiveCapacity = 256;
inline constexpr std::size_t kInterventionCapacity = 64;

enum class SessionStatus : std::uint8_t { Pending, Running, Paused, Completed, Failed, Cancelled };
const char* to_string(SessionStatus s);  // "pending" ... "cancelled"
std::optional<SessionStatus> parse_session_status(std::string_view word);

using LiveChannel = Broadcast<AgentEvent>;
using InterventionQueue = BoundedChannel<Intervention>;
// The ids of sessions as they are created, changed or removed, for the
// server-wide session feed (server/session_feed.h). One per store.
using ChangeChannel = Broadcast<std::string>;
inline constexpr std::size_t kChangeCapacity = 1024;

// Appends and drops the oldest entries beyond `limit`.
template <class T>
void push_bounded(std::deque<T>& list, T value, std::size_t limit) {
    list.push_back(std::move(value));
    while (list.size() > limit) list.pop_front();
}

// Where the server stands in a session's own transcript file (the agent's
// JSON-lines record of every model call, read by ingest/transcript_reader).
// Saved with the session so a restart neither re-counts nor loses usage.
struct TranscriptCursor {
    std::string path;                   // real path of the file last read; empty: never read
    std::uint64_t offset = 0;           // bytes consumed (complete, parsed lines only)
    std::uint64_t file_id = 0;          // inode of that file, to notice a replaced file
    bool skip_line = false;             // inside an over-long line: discard up to the next line break
    std::set<std::string> message_ids;  // assistant message ids already counted
    Json cli_cost;                      // the CLI's latest cost record {"model_usage", "total_cost_usd"}, or null

    bool operator==(const TranscriptCursor&) const = default;
};

// One point of a session's history as the dashboard draws it, taken after
// each ingested hook (server/session_series.h).
struct SessionSample {
    Timestamp at{};
    std::optional<double> health;       // overall health score, when scored
    std::uint64_t tokens = 0;           // input plus output so far
    double cost_usd = 0;                // cost so far (telemetry/cost.h)
    std::optional<double> context_pct;  // latest context pressure reading, percent
    std::uint64_t findings = 0;         // detections held so far
};
inline constexpr std::size_t kMaxSamples = 256;

// The lengths of the body's lists, kept in the summary so list views can
// show them without the body. SessionStore refreshes them after every write.
struct StoredCounts {
    std::uint64_t events = 0, observations = 0, detections = 0, interventions = 0;
    std::optional<Timestamp> newest_event;  // the time of the last event held, if any
    bool operator==(const StoredCounts&) const = default;
};

struct SessionSummary {
    std::string id, task, agent_type, preset;
    SessionStatus status = SessionStatus::Pending;
    Timestamp created_at{};
    std::optional<Timestamp> completed_at;
    std::optional<HealthScore> health_score;
    std::optional<HarnessRunResult> result;
    std::optional<std::string> model_name, stop_reason;
    std::map<std::string, std::uint64_t> tool_counts, tool_errors;
    std::vector<double> context_pressure_history;

    // Events received, whatever the bounded list still holds.
    std::uint64_t event_count = 0;
    std::uint64_t total_input_tokens = 0, total_output_tokens = 0, total_cache_read = 0, total_cache_write = 0;
    std::uint64_t total_tool_duration_ms = 0;
    std::uint64_t subagent_count = 0, user_prompt_count = 0;
    // True once transcript totals (endpoint or transcript file) were added:
    // the token figures are measured, whatever the cache counters say.
    bool tokens_from_transcript = false;
    // The last write-ahead journal record applied to this record (journal.h):
    // records up to it are not applied again when the journal is replayed.
    std::uint64_t journal_seq = 0;

    // Where the session runs: the agent's working directory (from the first
    // hook input naming one) and its project (the git root above it, else
    // the directory itself; server/projects.h). Empty until a hook names a
    // directory.
    std::string cwd, project;
    // The agent's own telemetry and its subagents (server/telemetry/):
    // request records (bounded), tool telemetry by tool_use_id, subagent
    // records, metric totals and the API trouble already reported. In the
    // summary because the lists show each session's cost.
    telemetry::SessionTelemetry telemetry;
    // The CLI's own cost of the session ("total_cost_usd" of the transcript
    // cursor's cost record), kept here so the lists show it for a session
    // at rest. Set with set_cli_cost.
    std::optional<double> cli_cost_usd;

    StoredCounts stored;  // kept by the store
};

struct SessionBody {
    std::deque<AgentEvent> events;           // oldest first, at most kMaxEvents
    std::deque<std::string> hook_names;      // batch and transcript endpoints only
    std::deque<Json> observations;           // kMaxObservations or kMaxBatchObservations
    std::deque<Json> detections;             // kMaxFindings
    std::deque<Json> strategy_results;       // kMaxFindings
    std::deque<Json> interventions;          // kMaxFindings
    std::deque<std::string> prompt_history;  // kMaxPrompts
    std::set<std::string> loop_reported_tools, detected_categories;
    TranscriptCursor transcript;
    // What the hook answers delivered to the agent, and any active block.
    SessionRemediation remediation;
    // The call ledger the server's rules read, findings seen at ingestion
    // that wait for the next detection run, keys of findings raised once
    // (server/ingest/judgement.h; the file keeps its call counters only).
    ingest::SessionJudgement judgement;
    // The session's history for the dashboard's charts, oldest first;
    // thinned to every other sample when kMaxSamples are held, so it always
    // spans the whole session.
    std::deque<SessionSample> samples;
};

struct SessionRecord : SessionSummary, SessionBody {
    // The list lengths the summary reports for this body.
    StoredCounts counts() const {
        std::optional<Timestamp> newest;
        if (!events.empty()) newest = event_timestamp(events.back());
        return StoredCounts{events.size(), observations.size(), detections.size(), interventions.size(), newest};
    }
};

// Records the CLI's latest cost record in the transcript cursor and its
// total in the summary.
void set_cli_cost(SessionRecord& r, Json cost);

// The sending end of a session's live channel. Move-only; closes the channel
// when the record it belongs to goes away, so subscribers see their stream
// end when a session is removed or replaced.
class LiveSender {
public:
    LiveSender() : ch_(std::make_shared<LiveChannel>(kLiveCapacity)) {}
    LiveSender(LiveSender&&) noexcept = default;
    LiveSender& operator=(LiveSender&& o) noexcept {
        if (this != &o) {
            close();
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    LiveSender(const LiveSender&) = delete;
    LiveSender& operator=(const LiveSender&) = delete;
    ~LiveSender() { close(); }

    std::size_t send(const AgentEvent& e) { return ch_ ? ch_->send(e) : 0; }
    LiveChannel::Receiver subscribe() { return ch_ ? ch_->subscribe() : LiveChannel::Receiver(); }
    std::size_t receiver_count() const { return ch_ ? ch_->receiver_count() : 0; }
    // The channel itself, so a writer can take it under the store lock and
    // send after releasing the lock (waking listeners never happens under
    // the store lock). Empty only for a moved-from sender.
    std::shared_ptr<LiveChannel> channel() const { return ch_; }

private:
    void close() {
        if (ch_) ch_->close();
    }
    std::shared_ptr<LiveChannel> ch_;
};

// A record with its plumbing, as the store holds it.
struct SessionState : SessionRecord {
    LiveSender live;
    // Nobody keeps the receiving end, so the queue is closed from the start
    // and every offer is refused.
    std::shared_ptr<InterventionQueue> intervention_queue;
    // Ingestion's mirror of `observations` (server/ingest/observation_mirror.h):
    // the list as one vector shared with running detections instead of a deep
    // copy, and the readings the health score needs. Only ingestion touches
    // it, under the write lock.
    std::shared_ptr<ingest::ObservationMirror> observation_mirror;

    // A fresh record: the four texts, `created_at`, everything else initial.
    static SessionState create(std::string id, std::string task, std::string agent_type, std::string preset,
                               Timestamp created_at);
    // The same around an existing value (a record read from its file).
    static SessionState from_record(SessionRecord record);

    // Offers without waiting; false when refused (always, see above).
    bool offer_intervention(Intervention iv) { return intervention_queue && intervention_queue->try_send(std::move(iv)); }

    // How many times the store has handed this record out for writing
    // (write, upsert or insert): every mutation raises it, so a save can
    // tell whether the record changed since it was last written.
    std::uint64_t change_count() const { return change_count_; }

    SessionState(SessionState&&) noexcept = default;
    SessionState& operator=(SessionState&&) noexcept = default;

private:
    friend class SessionStore;
    SessionState() = default;

    // Kept by the store only (rules cannot forget to raise them).
    std::uint64_t change_count_ = 0;
    std::uint64_t saved_count_ = 0;     // change_count_ of the last written copy
    bool save_failure_logged_ = false;  // a failed write was reported already
    // What loading left out of this session's file (empty: nothing). The
    // file is kept aside as <name>.bak by the first save that replaces it.
    std::string refused_;

public:
    // What loading left out of the file (empty: nothing); see above.
    const std::string& refused() const { return refused_; }
    void set_refused(std::string what) { refused_ = std::move(what); }
};

}  // namespace tavri::server
