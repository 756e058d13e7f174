// The dashboard server's session store and its files.
//
// One record (SessionState) per monitored agent session, kept in a map from
// session id guarded by one reader-writer lock. Ingestion, the live
// endpoints and the session views all go through the small scoped accessors
// of SessionStore, so every lock scope is visible at its call site and none
// outlives a statement: callers copy what they need out of the callback and
// never call a plug-in, touch the disk or wait on a socket inside it.
//
// Persistence writes one pretty-printed JSON file per session under
// <home>/.tavri/sessions every 30 seconds and at shutdown, and reads them
// back once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavri/core/channel.h"
#include "tavri/core/events.h"
#include "tavri/core/health.h"
#include "tavri/core/intervention.h"
#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/broadcast.h"
#include "tavri/server/ingest/judgement.h"
#include "tavri/server/remediation/record.h"
#include "tavri/server/telemetry/records.h"

namespace tavri::server {

namespace ingest {
struct ObservationMirror;
}

// List bounds of a session record.
inline constexpr std::size_t kMaxEvents = 1000;
inline constexpr std::size_t kMaxObservations = 200;       // event endpoint
inline constexpr std::size_t kMaxBatchObservations = 500;  // batch endpoint
inline constexpr std::size_t kMaxFindings = 100;           // detections, strategy results, interventions
inline constexpr std::size_t kMaxPrompts = 50;
inline constexpr std::size_t kPersistedEvents = 200;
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

struct SessionState {
    std::string id, task, agent_type, preset;
    SessionStatus status = SessionStatus::Pending;
    Timestamp created_at{};
    std::optional<Timestamp> completed_at;
    std::optional<HealthScore> health_score;
    std::optional<HarnessRunResult> result;

    std::deque<AgentEvent> events;           // oldest first, at most kMaxEvents
    std::deque<std::string> hook_names;      // batch and transcript endpoints only
    std::deque<Json> observations;           // kMaxObservations or kMaxBatchObservations
    std::deque<Json> detections;             // kMaxFindings
    std::deque<Json> strategy_results;       // kMaxFindings
    std::deque<Json> interventions;          // kMaxFindings
    std::vector<double> context_pressure_history;
    std::deque<std::string> prompt_history;  // kMaxPrompts
    std::optional<std::string> model_name, stop_reason;
    std::map<std::string, std::uint64_t> tool_counts, tool_errors;
    std::set<std::string> loop_reported_tools, detected_categories;

    std::uint64_t event_count = 0;
    std::uint64_t total_input_tokens = 0, total_output_tokens = 0, total_cache_read = 0, total_cache_write = 0;
    std::uint64_t total_tool_duration_ms = 0;
    std::uint64_t subagent_count = 0, user_prompt_count = 0;

    LiveSender live;
    // Nobody keeps the receiving end, so the queue is closed from the start
    // and every offer is refused.
    std::shared_ptr<InterventionQueue> intervention_queue;

    // Ingestion's mirror of `observations` (server/ingest/observation_mirror.h):
    // the list as one vector shared with running detections instead of a deep
    // copy, and the readings the health score needs. Only ingestion touches
    // it, under the write lock. Not persisted.
    std::shared_ptr<ingest::ObservationMirror> observation_mirror;
    // True once transcript totals (endpoint or transcript file) were added:
    // the token figures are measured, whatever the cache counters say.
    bool tokens_from_transcript = false;
    TranscriptCursor transcript;
    // What the hook answers delivered to the agent, and any active block
    // (server/remediation/). Persisted.
    SessionRemediation remediation;
    // ---- judgement (server/ingest/judgement.h): the call ledger the
    // server's rules read, findings seen at ingestion that wait for the
    // next detection run, keys of findings raised once. Persisted as the
    // "judgement" member (its call counters only).
    ingest::SessionJudgement judgement;

    // ---- dashboard views: where the session runs and how it went ----
    // The agent's working directory (from the first hook input naming one)
    // and its project: the git root above it, else the directory itself,
    // found once per session outside any lock (server/projects.h). Empty
    // until a hook names a directory. The samples are the session's history
    // (oldest first; thinned to every other sample when kMaxSamples are held,
    // so it always spans the whole session). All persisted.
    std::string cwd, project;
    std::deque<SessionSample> samples;

    // ---- the agent's own telemetry and its subagents (server/telemetry/) ----
    // Request records (bounded), tool telemetry by tool_use_id, the hooks'
    // tool_use_ids, subagent records, metric totals and the API trouble
    // already reported. Persisted as the file's "telemetry" member.
    telemetry::SessionTelemetry telemetry;

    // A fresh record: the four texts, created_at = now, everything else initial.
    static SessionState create(std::string id, std::string task, std::string agent_type, std::string preset);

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
    std::uint64_t saved_count_ = 0;        // change_count_ of the last written copy
    bool save_failure_logged_ = false;     // a failed write was reported already
};

class SessionStore {
public:
    // Calls f(const SessionState&) under the read lock; nothing when the id
    // is unknown. The callback's result is returned (wrapped), so the caller
    // copies out what it needs.
    template <class F>
    auto read(std::string_view id, F&& f) const {
        std::shared_lock lock(mu_);
        return apply_to(map_, id, f);
    }
    // Calls f(SessionState&) under the write lock; nothing when unknown.
    // Raises the record's change count (before f runs, so the count is
    // raised whatever f does, even when it throws).
    template <class F>
    auto write(std::string_view id, F&& f) {
        ChangeNotice notice(changes_, id);  // sent after the lock is released
        std::unique_lock lock(mu_);
        return apply_to(map_, id, [&f](SessionState& s) -> decltype(auto) {
            ++s.change_count_;
            return f(s);
        });
    }
    // Under the write lock: finds the record or inserts make() under `id`,
    // then calls f(SessionState&, bool created). Raises the change count.
    template <class Make, class F>
    auto upsert(const std::string& id, Make&& make, F&& f) {
        ChangeNotice notice(changes_, id);  // sent after the lock is released
        std::unique_lock lock(mu_);
        auto it = map_.find(id);
        bool created = false;
        if (it == map_.end()) {
            it = map_.emplace(id, make()).first;
            created = true;
        }
        ++it->second.change_count_;
        return f(it->second, created);
    }
    // Calls f(const SessionState&) for every record under one read lock.
    // Keep f short (copying a few fields); long work belongs outside.
    template <class F>
    void for_each(F&& f) const {
        std::shared_lock lock(mu_);
        for (const auto& [id, s] : map_) f(s);
    }
    // Inserts or replaces the record under its own id (write lock). The
    // record counts as changed (not yet saved).
    void insert(SessionState s);
    // The same for a record just read from its own file: it counts as
    // saved, so an idle store writes nothing.
    void insert_saved(SessionState s);
    // Removes the record (write lock); its live channel closes.
    bool remove(std::string_view id);
    bool contains(std::string_view id) const;
    std::size_t size() const;
    // All ids, in map order (read lock).
    std::vector<std::string> ids() const;

    // The ids of records as they are written, inserted or removed, each
    // sent once the store's lock is released (so listeners are never woken
    // under it). Subscribers see only changes after they subscribed.
    const std::shared_ptr<ChangeChannel>& changes() const { return changes_; }

    // ---- bookkeeping of the saves (used by save_sessions) ----

    // Ids of the records changed since their last successful save, in map
    // order (read lock).
    std::vector<std::string> unsaved_ids() const;
    // Calls f(const SessionState&) under the read lock and returns its
    // result with the record's change count taken under the same lock.
    template <class F>
    auto snapshot(std::string_view id, F&& f) const {
        std::shared_lock lock(mu_);
        return apply_to(map_, id, [&f](const SessionState& s) { return std::pair(f(s), s.change_count_); });
    }
    // Records that the copy taken at change count `count` is on disk; a
    // record changed since stays unsaved. Clears the failure mark.
    void mark_saved(std::string_view id, std::uint64_t count);
    // Records a failed write; true the first time since the last success,
    // so the failure is logged once per session.
    bool mark_save_failed(std::string_view id);

private:
    void put(SessionState s, bool saved);

    // Sends the id on the change channel when it goes out of scope: declared
    // before the lock in an accessor, it runs after the lock is released.
    class ChangeNotice {
    public:
        ChangeNotice(const std::shared_ptr<ChangeChannel>& ch, std::string_view id) : ch_(ch), id_(id) {}
        ~ChangeNotice() { ch_->send(std::move(id_)); }
        ChangeNotice(const ChangeNotice&) = delete;
        ChangeNotice& operator=(const ChangeNotice&) = delete;

    private:
        const std::shared_ptr<ChangeChannel>& ch_;
        std::string id_;  // a copy: the accessor may move the record's id away
    };

    // Runs f on the session with this id (the caller holds the lock):
    // false / an empty optional when the id is unknown.
    template <class Map, class F>
    static auto apply_to(Map& map, std::string_view id, F&& f) {
        auto it = map.find(std::string(id));
        using R = decltype(f(it->second));
        if constexpr (std::is_void_v<R>) {
            if (it == map.end()) return false;
            f(it->second);
            return true;
        } else {
            if (it == map.end()) return std::optional<R>();
            return std::optional<R>(f(it->second));
        }
    }

    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, SessionState> map_;
    std::shared_ptr<ChangeChannel> changes_ = std::make_shared<ChangeChannel>(kChangeCapacity);
};

using SharedSessionStore = std::shared_ptr<SessionStore>;

SharedSessionStore new_store();

// ---- persistence ----

// <home>/.tavri/sessions
std::filesystem::path sessions_dir();

// The file name (without ".json") under which a session id is stored. Ids
// made only of [A-Za-z0-9._-], not starting with '.', not a reserved device
// name and not too long are used as they are; any other id is written as
// "~" followed by its bytes in hex (a long one shortened with a hash), so it
// can never name a path outside the sessions directory nor collide with a
// plain id.
std::string session_file_stem(std::string_view id);
// The inverse for the names session_file_stem produces from short ids; the
// id stored inside the file stays the authoritative one.
std::optional<std::string> decode_session_file_stem(std::string_view stem);

// The persisted JSON object of one record (sorted keys).
Json session_to_file_json(const SessionState& s);
// A record read back from a persisted object, with every default of the
// loading rules.
SessionState session_from_file_json(const Json& v);

// What one save did: files written and sessions whose write failed.
struct SaveResult {
    std::size_t written = 0;
    std::size_t failed = 0;
};

// A stored session file larger than this is not loaded (and a session is
// never written larger: the oldest events are left out of its file).
inline constexpr std::uintmax_t kMaxSessionFileBytes = 64ull << 20;

// Writes the sessions changed since their last save into `dir`
// (sessions_dir() when empty), one file each under session_file_stem(id) +
// ".json"; a store where nothing changed writes nothing. Each record is
// turned into JSON, together with its change count, under the read lock for
// that record only; the text and the disk work happen after the lock is
// released, through write_file_atomically (a random temporary file renamed
// over the old one, keeping its mode, flushed to disk with its directory),
// so a crash never leaves a truncated or missing session file and ingestion
// never waits on the disk. A record written successfully counts as saved
// up to the change count taken with its copy; one changed meanwhile, or
// whose write failed, stays unsaved and is written again by the next save.
// A failed write is logged once per session (until it succeeds again).
// Saves are serialised with each other and with remove_session_file.
SaveResult save_sessions(SessionStore& store, const std::filesystem::path& dir = {});

// Deletes the file of a session id from `dir` (sessions_dir() when empty),
// so a removed session does not come back at the next start. Waits for a
// save in progress, so that save cannot write the file again afterwards;
// remove the record from the store first. True when a file was deleted.
bool remove_session_file(std::string_view id, const std::filesystem::path& dir = {});

// Reads every "*.json" file of `dir` (sessions_dir() when empty) into the
// store, parsing on every core; unreadable, unparsable or too deeply nested
// files are skipped, and a file larger than `max_file_bytes` is skipped
// with a warning naming it, without being read. Loaded records count as
// saved, except one read from a file under another name than its id's own
// (the next save writes it under its own name) and one the loading rules
// changed (status, event count or events read back differently).
// Stale temporary files of a killed save are removed first. When several
// files carry the same session id, the one with the newest event (then the
// latest modification, then the one under the id's own file name) is
// loaded and the others are left untouched on disk. Returns how many
// sessions were loaded (distinct ids, not files).
std::size_t load_sessions(SessionStore& store, const std::filesystem::path& dir = {},
                          std::uintmax_t max_file_bytes = kMaxSessionFileBytes);

}  // namespace tavri::server
