/*
 * Write-ahead journal of session requests kept as numbered segment files. open reads the existing
 * segments once for replay and picks the next sequence number. It then opens a fresh segment that
 * takes every later append and starts a thread that flushes on a timer. begin and the Ticket
 * destructor count requests in flight per session, and quiet reports these counts to a saver.
 * commit appends one record and records its number in the store. rotate and drop_through let a
 * finished save delete segments it no longer needs.
 */
#include "tavri/server/store/journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <zlib.h>

#include <fmt/format.h>

#include "tavri/core/platform.h"

#include "tavri/core/log.h"

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

// Every record has an 8-byte header and at least 21 payload bytes (8 + 8 + 1 + 4) before its id
// and body.
constexpr std::size_t kHeader = 8;                 // length + crc
constexpr std::size_t kFixedPayload = 8 + 8 + 1 + 4;  // seq, time, kind, id length
constexpr std::uint32_t kMaxRecord = 64u << 20;     // larger lengths are damage

// CRC-32 (the gzip polynomial), by zlib.
std::uint32_t crc32_of(std::uint32_t crc, std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint32_t payload_crc(std::string_view bytes) { return crc32_of(0, bytes); }

template <class T>
void put(std::string& out, T v) {
    // Writes sizeof(T) bytes, least significant first.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}

template <class T>
T get(const char* p) {
    std::uint64_t v = 0;
    // Reads sizeof(T) little-endian bytes at p; the caller must have checked that they exist.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<T>(v);
}

// Zero-padded to 16 digits, so names sort in number order: 1 gives "0000000000000001.log".
std::string segment_name(std::uint64_t n) { return fmt::format("{:016x}.log", n); }

// The number of a segment file name, or nothing for any other name.
std::optional<std::uint64_t> segment_number(const std::string& name) {
    // 20 characters are 16 hex digits plus ".log"; all 16 must parse for the name to count.
    if (name.size() != 20 || !name.ends_with(".log")) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + 16, n, 16);
    if (ec != std::errc() || end != name.data() + 16) return std::nullopt;
    return n;
}

}  // namespace

// written counts successful appends and synced the value of written at the last flush; sync
// compares the two to skip segments with nothing new.
struct Journal::Segment {
    std::uint64_t number = 0;
    fs::path path;
    platform::File file;  // closed with the segment
    std::atomic<std::uint64_t> written{0}, synced{0};
};

namespace {

// A record's bytes up to its body: header (length, crc) and the payload's
// fixed part and session id. The crc covers the body too, so the record is
// these bytes followed by `body`, with no copy of the body.
std::string record_head(std::uint64_t seq, std::int64_t at_ms, JournalKind kind, std::string_view id,
                        std::string_view body) {
    std::string head;
    head.reserve(kHeader + kFixedPayload + id.size());
    // The length counts the payload only. Example: id "s1" and a 10-byte body give 21 + 2 + 10 =
    // 33.
    put<std::uint32_t>(head, static_cast<std::uint32_t>(kFixedPayload + id.size() + body.size()));
    put<std::uint32_t>(head, 0);  // the crc, below
    put<std::uint64_t>(head, seq);
    put<std::uint64_t>(head, static_cast<std::uint64_t>(at_ms));
    put<std::uint8_t>(head, static_cast<std::uint8_t>(kind));
    put<std::uint32_t>(head, static_cast<std::uint32_t>(id.size()));
    head += id;
    // The CRC of the payload bytes in head is continued over body, giving the CRC of the whole
    // payload that decode checks with payload_crc.
    const std::uint32_t crc = crc32_of(payload_crc(std::string_view(head).substr(kHeader)), body);
    for (std::size_t i = 0; i < 4; ++i) head[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return head;
}

}  // namespace

std::string Journal::encode(const JournalRecord& r) {
    return record_head(r.seq, r.at_ms, r.kind, r.session_id, r.body) + r.body;
}

std::vector<JournalRecord> Journal::decode(std::string_view bytes, std::size_t* consumed) {
    std::vector<JournalRecord> out;
    std::size_t pos = 0;
    // The subtraction cannot wrap because the loop only runs while at least a header remains.
    while (bytes.size() - pos >= kHeader) {
        const char* p = bytes.data() + pos;
        const auto length = get<std::uint32_t>(p);
        const auto crc = get<std::uint32_t>(p + 4);
        // Length is bounded before substr, so a damaged length cannot read past the buffer; any
        // failing check ends decoding at this record.
        if (length < kFixedPayload || length > kMaxRecord || length > bytes.size() - pos - kHeader) break;
        const std::string_view payload = bytes.substr(pos + kHeader, length);
        if (payload_crc(payload) != crc) break;
        const char* q = payload.data();
        JournalRecord r;
        r.seq = get<std::uint64_t>(q);
        r.at_ms = static_cast<std::int64_t>(get<std::uint64_t>(q + 8));
        const auto kind = get<std::uint8_t>(q + 16);
        const auto id_length = get<std::uint32_t>(q + 17);
        // Kind 0, kinds above kLastJournalKind and an id longer than the payload all end decoding
        // here, like a bad CRC.
        if (kind < 1 || kind > kLastJournalKind || id_length > length - kFixedPayload) break;
        r.kind = static_cast<JournalKind>(kind);
        r.session_id.assign(q + kFixedPayload, id_length);
        r.body.assign(payload.substr(kFixedPayload + id_length));
        out.push_back(std::move(r));
        pos += kHeader + length;
    }
    // consumed is the byte count of whole records. A shorter value than the input means its tail
    // is cut or damaged.
    if (consumed) *consumed = pos;
    return out;
}

Journal::Journal(fs::path dir, std::shared_ptr<SessionStore> store) : dir_(std::move(dir)), store_(std::move(store)) {}

std::shared_ptr<Journal> Journal::open(fs::path dir, std::shared_ptr<SessionStore> store) {
    std::error_code ec;
    // A failure here is not checked; it shows up when open_segment cannot create the file.
    fs::create_directories(dir, ec);
    std::shared_ptr<Journal> j(new Journal(dir, std::move(store)));
    std::uint64_t last = 0;
    // A listing error just ends the scan.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto n = segment_number(it->path().filename().string())) {
            j->replay_segments_.push_back(*n);
            last = std::max(last, *n);
        }
    }
    // Ascending order is the order read_segments reads them in.
    std::sort(j->replay_segments_.begin(), j->replay_segments_.end());
    // Numbers continue above every record on disk and every record a
    // session file holds, so a new record is never taken for an old one.
    std::uint64_t seq = 0;
    // The old segments are read before the new one exists, so no record of this run is among them.
    j->stored_ = j->read_segments(&j->damaged_);
    for (const auto& r : j->stored_) seq = std::max(seq, r.seq);
    // Sessions saved with a higher number than any record left on disk still push next_seq_ above
    // it.
    if (j->store_) j->store_->for_each([&](const SessionSummary& s) { seq = std::max(seq, s.journal_seq); });
    j->next_seq_ = seq + 1;
    // These segments keep no open file, so sync skips them and only drop_through acts on them.
    for (std::uint64_t n : j->replay_segments_) {
        auto seg = std::make_shared<Segment>();
        seg->number = n;
        seg->path = dir / segment_name(n);
        j->segments_.push_back(std::move(seg));
    }
    // With no segment on disk the first one is number 1. On failure the half-built journal is
    // released before any thread was started.
    if (!j->open_segment(last + 1)) return nullptr;
    // The thread holds a raw pointer; close, run by the destructor, joins it before the members go
    // away.
    j->sync_thread_ = std::thread([raw = j.get()] { raw->sync_loop(); });
    return j;
}

bool Journal::open_segment(std::uint64_t number) {
    auto seg = std::make_shared<Segment>();
    seg->number = number;
    seg->path = dir_ / segment_name(number);
    std::error_code ec;
    seg->file = platform::File::open(seg->path, platform::File::Open::AppendPrivate, ec);
    if (ec) {
        log::warn(fmt::format("Could not open the journal {}: {}; answered requests are safe only once saved",
                              seg->path.string(), platform::describe(ec)));
        return false;
    }
    std::lock_guard lock(segments_mu_);
    segments_.push_back(std::move(seg));
    return true;
}

Journal::~Journal() { close(); }

void Journal::close() {
    {
        std::lock_guard lock(sync_mu_);
        // A second close returns here, so the thread is joined and the final flush runs once.
        if (stopping_) return;
        stopping_ = true;
    }
    sync_cv_.notify_all();
    if (sync_thread_.joinable()) sync_thread_.join();
    // Flushes what was appended after the thread's last round.
    sync();
}

Journal::Ticket::~Ticket() {
    // A moved-from ticket has no journal and ends nothing.
    if (journal_) journal_->end(ids_);
}

Journal::Ticket Journal::begin(std::vector<std::string> ids) {
    // Sorting lets unique drop duplicates, so each session's counters rise once per request; the
    // empty id is then removed.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::erase(ids, std::string());
    Ticket t;
    t.journal_ = this;
    {
        std::lock_guard lock(flights_mu_);
        for (const auto& id : ids) {
            Flight& f = flights_[id];
            ++f.in_flight;
            ++f.begun;
        }
    }
    t.ids_ = std::move(ids);
    return t;
}

void Journal::end(const std::vector<std::string>& ids) {
    std::lock_guard lock(flights_mu_);
    for (const auto& id : ids)
        if (auto it = flights_.find(id); it != flights_.end() && it->second.in_flight > 0) --it->second.in_flight;
}

std::optional<std::uint64_t> Journal::quiet(std::string_view id) const {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(std::string(id));
    // A session never begun reads as 0 requests begun and none in flight.
    if (it == flights_.end()) return 0;
    if (it->second.in_flight > 0) return std::nullopt;
    return it->second.begun;
}

bool Journal::commit(Ticket& t, JournalKind kind, std::string_view body, std::int64_t at_ms) {
    // A ticket from another journal, or a moved-from one, appends nothing; its own destructor ends
    // its flight.
    if (t.journal_ != this) return false;
    // The number is taken before the write, so a failed append leaves a gap in the numbers.
    const std::uint64_t seq = next_seq_.fetch_add(1);
    const std::string_view id = t.ids_.size() == 1 ? std::string_view(t.ids_.front()) : std::string_view();
    const std::string head = record_head(seq, at_ms, kind, id, body);
    std::shared_ptr<Segment> seg;
    {
        std::lock_guard lock(segments_mu_);
        // Only the pointer is copied under the lock; the write happens without it.
        seg = segments_.back();
    }
    // The append counts only with an open segment and a false result from write_all, read the same
    // way as sync_data below.
    const bool ok = seg->file.is_open() && !seg->file.write_all(head, body);
    if (ok) {
        seg->written += 1;
        appended_ += 1;
        for (const auto& sid : t.ids_) store_->note_journal_seq(sid, seq);
    } else if (!append_failure_logged_.exchange(true)) {
        log::warn(fmt::format("Could not append to the journal {}: {}; answered requests are safe only once saved",
                              seg->path.string(), std::strerror(errno)));
    }
    // Moving the ticket into a local ends the flight here, after journal_seq was noted; the
    // caller's ticket is left empty.
    Ticket done(std::move(t));  // ends the flight now
    return ok;
}

std::uint64_t Journal::rotate() {
    std::uint64_t previous;
    {
        std::lock_guard lock(segments_mu_);
        previous = segments_.back()->number;
        // Nothing appended yet: the current segment goes on, and every
        // older one may go.
        if (segments_.back()->written.load() == 0) return previous - 1;
    }
    // Returning 0 makes drop_through(0) delete nothing, as segment numbers start at 1.
    if (!open_segment(previous + 1)) return 0;  // appends go on into the old segment; nothing is cut
    return previous;
}

std::size_t Journal::drop_through(std::uint64_t last) {
    std::vector<std::shared_ptr<Segment>> gone;
    {
        std::lock_guard lock(segments_mu_);
        // The current segment, last in the list, is never a candidate. stable_partition keeps the
        // rest in order, numbers above `last` first.
        auto keep = std::stable_partition(segments_.begin(), segments_.end() - 1,
                                          [&](const auto& s) { return s->number > last; });
        gone.assign(keep, segments_.end() - 1);
        segments_.erase(keep, segments_.end() - 1);
    }
    std::size_t removed = 0;
    for (const auto& seg : gone) {
        std::error_code ec;
        // Deletion happens outside the lock. Only files actually removed are counted.
        if (fs::remove(seg->path, ec)) ++removed;
    }
    return removed;
}

void Journal::sync() {
    std::vector<std::shared_ptr<Segment>> open;
    {
        std::lock_guard lock(segments_mu_);
        open = segments_;
    }
    for (const auto& seg : open) {
        // written is read before the flush, so appends that land meanwhile stay unflushed in the
        // count and are flushed next round.
        const std::uint64_t written = seg->written.load();
        if (!seg->file.is_open() || written == seg->synced.load()) continue;
        // synced advances only when sync_data returns false (no error), so a failed flush is
        // retried.
        if (!seg->file.sync_data()) seg->synced = written;
    }
}

void Journal::sync_loop() {
    std::unique_lock lock(sync_mu_);
    while (!stopping_) {
        // The wait can end early, on close's notify or spuriously; stopping_ is checked again
        // either way.
        sync_cv_.wait_for(lock, kJournalSyncInterval);
        if (stopping_) break;
        // sync runs without sync_mu_ so close can take the lock and set stopping_ meanwhile.
        lock.unlock();
        sync();
        lock.lock();
    }
}

std::size_t Journal::segment_count() const {
    std::lock_guard lock(segments_mu_);
    return segments_.size();
}

std::vector<JournalRecord> Journal::take_stored_records(std::vector<std::string>* damaged) {
    // Both members are moved out; the records are meant to be taken once.
    if (damaged) *damaged = std::move(damaged_);
    return std::move(stored_);
}

std::vector<JournalRecord> Journal::read_segments(std::vector<std::string>* damaged) const {
    std::vector<JournalRecord> all;
    for (std::uint64_t n : replay_segments_) {
        const fs::path path = dir_ / segment_name(n);
        std::string bytes;
        if (std::FILE* f = platform::open_c_file(path, "rb")) {
            std::array<char, 1 << 16> buf;
            for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), f)) > 0;) bytes.append(buf.data(), got);
            std::fclose(f);
        } else {
            // A missing file is skipped without a damage line.
            continue;  // deleted meanwhile
        }
        std::size_t consumed = 0;
        auto records = decode(bytes, &consumed);
        // One line per segment whose tail did not decode, with how many records came before it.
        if (consumed != bytes.size() && damaged)
            damaged->push_back(fmt::format("{}: {} records read, the last {} bytes are a cut or damaged record",
                                           path.string(), records.size(), bytes.size() - consumed));
        for (auto& r : records) all.push_back(std::move(r));
    }
    // Sorted by seq across segments; stable_sort keeps equal numbers in segment order.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return all;
}

}  // namespace tavri::server
