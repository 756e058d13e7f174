// The write-ahead journal: every request that changes a session (a hook
// envelope, a batch, transcript totals, a resume, a deletion) is appended
// here before it is answered, so a server killed at any moment loses no
// answered request, and a power loss at most the last second.
//
// Life of a request:
//   auto t = journal.begin({session ids});  // the sessions are "in flight"
//   ... apply the request to the store ...
//   journal.commit(t, kind, body);          // one record appended (page
//                                           // cache, no flush), its number
//                                           // noted in each session's
//                                           // journal_seq; then answer
// A Ticket dropped without commit only ends the flight (nothing answered).
//
// A background thread flushes the journal to disk (fdatasync) every
// kJournalSyncInterval. save_sessions writes a session only while none of
// its requests is in flight (quiet()), so every file holds whole requests,
// and its journal_seq says which records it holds. At start the records a
// session's file does not hold yet (seq above its journal_seq) are replayed
// in order (replay()). A save that wrote every changed session cuts the
// journal: rotate() starts a new segment file before the save and
// drop_through() deletes the older segments after it.
//
// Files: <home>/.tavri/journal/<16 hex digits>.log, one per segment, made
// of records [u32 length][u32 crc32][payload]; payload = [u64 seq][u64
// unix ms][u8 kind][u32 id length][id][body]. A record cut short or damaged
// (a crash in the middle of an append, a torn write) ends its segment:
// replay takes every whole record before it and reports the rest once.
//
// Thread safety: every member may be called from any thread. Appends are
// one write() each to a file opened with O_APPEND and take no lock; the
// in-flight table has its own short lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tavri/server/store/session_store.h"

namespace tavri::server {

inline constexpr std::chrono::milliseconds kJournalSyncInterval{500};

// What a record holds: the request to apply again.
enum class JournalKind : std::uint8_t {
    Event = 1,       // body: the envelope posted to the event endpoint
    Batch = 2,       // body: the batch request
    Transcript = 3,  // body: the transcript totals request
    Hook = 4,        // body: the envelope a native hook call became
    Resume = 5,      // no body: the resume route (lifts a block)
    Delete = 6,      // no body: the session was removed
    TelemetryLogs = 7,     // body: [u8 encoding][the OTLP logs request, inflated]
    TelemetryMetrics = 8,  // body: [u8 encoding][the OTLP metrics request, inflated]
};
inline constexpr std::uint8_t kLastJournalKind = 8;

struct JournalRecord {
    std::uint64_t seq = 0;
    std::int64_t at_ms = 0;  // when the server received the request (Unix ms)
    JournalKind kind = JournalKind::Event;
    std::string session_id;  // empty for a batch (its envelopes name theirs)
    std::string body;
};

class Journal {
public:
    // Opens the journal in `dir` (created when missing): the existing
    // segments stay for replay and a new segment receives the appends.
    // Nothing (and a warning) when the folder or the segment cannot be
    // made; the server then runs without a journal, as before.
    static std::shared_ptr<Journal> open(std::filesystem::path dir, std::shared_ptr<SessionStore> store);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : journal_(o.journal_), ids_(std::move(o.ids_)) { o.journal_ = nullptr; }
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class Journal;
        Journal* journal_ = nullptr;
        std::vector<std::string> ids_;
    };

    // Marks the sessions as in flight (duplicates and empty ids ignored).
    Ticket begin(std::vector<std::string> session_ids);
    // Appends the record (session id: the ticket's only id, else empty),
    // notes its number in each session of the ticket and ends the flight.
    // `at_ms`: when the server received the request (Unix ms). False when
    // the append failed (logged once; the request was applied all the same).
    bool commit(Ticket& ticket, JournalKind kind, std::string_view body, std::int64_t at_ms);

    // The session's count of begun requests when none is in flight, else
    // nothing. A save takes a session's copy between two equal answers.
    std::optional<std::uint64_t> quiet(std::string_view session_id) const;

    // Starts a new segment for the appends that follow; returns the number
    // of the segment before it.
    std::uint64_t rotate();
    // Deletes the segments up to number `last` (a save covering all of
    // them finished). Returns how many were deleted.
    std::size_t drop_through(std::uint64_t last);
    // Flushes the segments appended to since their last flush.
    void sync();
    // Flushes and closes: the final step of a clean exit.
    void close();

    // Every whole record of the segments that existed when the journal was
    // opened, by seq (handed out once). `damaged` receives one line per
    // segment that ended in a cut or damaged record.
    std::vector<JournalRecord> take_stored_records(std::vector<std::string>* damaged = nullptr);
    // Records appended since opening, and the segments on disk (for tests
    // and the health figures).
    std::uint64_t appended() const { return appended_.load(); }
    std::size_t segment_count() const;
    const std::filesystem::path& dir() const { return dir_; }

    // Encoding of one record (exposed for tests and the fuzz target).
    static std::string encode(const JournalRecord& r);
    // Decodes the records of a segment's bytes; `consumed` receives the
    // length of the whole records read (the rest is cut or damaged).
    static std::vector<JournalRecord> decode(std::string_view bytes, std::size_t* consumed);

private:
    struct Segment;
    struct Flight {
        std::uint64_t in_flight = 0, begun = 0;
    };

    Journal(std::filesystem::path dir, std::shared_ptr<SessionStore> store);
    bool open_segment(std::uint64_t number);
    void end(const std::vector<std::string>& ids);
    void sync_loop();
    std::vector<JournalRecord> read_segments(std::vector<std::string>* damaged) const;

    std::filesystem::path dir_;
    std::shared_ptr<SessionStore> store_;
    std::atomic<std::uint64_t> next_seq_{1};
    std::atomic<std::uint64_t> appended_{0};
    std::atomic<bool> append_failure_logged_{false};

    mutable std::mutex flights_mu_;
    std::unordered_map<std::string, Flight> flights_;

    mutable std::mutex segments_mu_;  // guards the list and the current pointer (never held for I/O)
    std::vector<std::shared_ptr<Segment>> segments_;  // oldest first, current last
    std::vector<std::uint64_t> replay_segments_;      // numbers of the segments found at open
    std::vector<JournalRecord> stored_;               // their records, until taken
    std::vector<std::string> damaged_;

    std::mutex sync_mu_;
    std::condition_variable sync_cv_;
    bool stopping_ = false;
    std::thread sync_thread_;
};

using SharedJournal = std::shared_ptr<Journal>;

}  // namespace tavri::server
