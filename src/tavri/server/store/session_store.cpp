/*
 * Holds each session either warm, as a full SessionState in map_, or at rest, as its summary, live
 * channel, change count and refused text in rest_ with the body left in its file, all under mu_.
 * Every record carries a change count and a saved count: a save marks a count saved, and
 * make_cold, cold_record and warm act only when the caller's count still matches, so work begun on
 * an older state is ignored. Bodies of resting sessions are read back from files_dir through a
 * most-recent-first cache under its own cache_mu_, with the disk read done under neither lock.
 */
#include "tavri/server/store/session_store.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/store/persistence.h"

namespace tavri::server {

// The whole value must parse as a decimal number of at least 1; from_chars takes no sign or
// spaces, so "500" gives 500 while "0", "-3", " 5" or "12x" each fall back to the default with a
// warning.
std::size_t live_session_cap(const Env& env) {
    const auto v = env.get("TAVRI_MAX_LIVE_SESSIONS");
    if (!v) return kDefaultLiveSessionCap;
    std::size_t n = 0;
    const std::string_view text(*v);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
        log::warn(fmt::format("TAVRI_MAX_LIVE_SESSIONS={} is not a whole number from 1; keeping up to {} sessions "
                              "in memory",
                              log::value(text), kDefaultLiveSessionCap));
        return kDefaultLiveSessionCap;
    }
    return n;
}

// notice is declared before lock, so it is destroyed after the lock has been released. The saved
// flag is not looked at for a cold record.
void SessionStore::put(SessionState s, bool saved, bool cold) {
    std::string id = s.id;
    ChangeNotice notice(changes_, id);
    // A cold record arrives with its body dropped and its counts kept, or
    // whole (then the counts are taken before the body goes).
    if (!cold || s.counts() != StoredCounts{}) s.stored = s.counts();
    std::unique_lock lock(mu_);
    // Counts continue above those of a replaced record, so a save still
    // holding a copy of that one cannot mark the new record saved.
    std::uint64_t base = 0;
    // Example: a replaced warm record with change 5 and saved 3 gives base 5, so the new one
    // starts at change 6, saved 6 when `saved` is set, otherwise 0.
    if (auto it = map_.find(id); it != map_.end()) {
        base = std::max(it->second.change_count_, it->second.saved_count_);
        map_.erase(it);
    } else if (auto r = rest_.find(id); r != rest_.end()) {
        base = r->second.change_count;
        rest_.erase(r);
    }
    if (cold) {
        // The body of a cold record is not kept; it is read from the file when the session is
        // warmed.
        Resting r{std::move(static_cast<SessionSummary&>(s)), std::move(s.live), base + 1, std::move(s.refused_)};
        rest_.emplace(std::move(id), std::move(r));
        return;
    }
    s.change_count_ = base + 1;
    s.saved_count_ = saved ? base + 1 : 0;
    s.save_failure_logged_ = false;
    map_.emplace(std::move(id), std::move(s));
}

void SessionStore::insert(SessionState s) { put(std::move(s), false, false); }

void SessionStore::insert_saved(SessionState s) { put(std::move(s), true, false); }

void SessionStore::insert_cold(SessionState s) { put(std::move(s), true, true); }

std::optional<std::uint64_t> SessionStore::cold_count_locked(std::string_view id) const {
    auto r = rest_.find(id);
    if (r == rest_.end()) return std::nullopt;
    return r->second.change_count;
}

std::shared_ptr<LiveChannel> SessionStore::live_channel(std::string_view id) const {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) return it->second.live.channel();
    if (auto r = rest_.find(id); r != rest_.end()) return r->second.live.channel();
    return nullptr;
}

std::optional<std::shared_ptr<InterventionQueue>> SessionStore::intervention_queue(std::string_view id) const {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) return it->second.intervention_queue;
    // An empty pointer, unlike nullopt, tells the caller the session exists but is at rest.
    if (rest_.contains(id)) return std::shared_ptr<InterventionQueue>();  // nobody offers to a session at rest
    return std::nullopt;
}

std::vector<std::string> SessionStore::unsaved_ids() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : map_)
        if (s.change_count_ != s.saved_count_) out.push_back(id);
    return out;
}

void SessionStore::mark_saved(std::string_view id, std::uint64_t count) {
    std::unique_lock lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    // The saved count never goes down, so a save that finishes after a newer one cannot undo it,
    // and a count taken before a replacement stays below the new change count.
    if (count > it->second.saved_count_) it->second.saved_count_ = count;
    it->second.save_failure_logged_ = false;
    // The file now holds everything, so nothing is left out any more.
    it->second.refused_.clear();
}

bool SessionStore::mark_save_failed(std::string_view id) {
    std::unique_lock lock(mu_);
    auto it = map_.find(id);
    // True only on the first failure since the last successful save or insert, so each run of
    // failures is logged once.
    if (it == map_.end() || it->second.save_failure_logged_) return false;
    it->second.save_failure_logged_ = true;
    return true;
}

std::string SessionStore::refused(std::string_view id) const {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) return it->second.refused_;
    if (auto r = rest_.find(id); r != rest_.end()) return r->second.refused;
    return {};
}

namespace {

// Whether a warm session may go to rest: its file holds all it has, and
// nobody follows it live.
bool may_rest(const SessionState& s, std::uint64_t change_count, std::uint64_t saved_count) {
    return change_count == saved_count && s.refused().empty() && s.live.receiver_count() == 0;
}

}  // namespace

// The body goes into the caller's vector so it is freed once mu_ is released; refused is empty
// because may_rest required it. The change count is carried over so callers holding it can still
// warm the session.
void SessionStore::rest_locked(StateMap::iterator it, std::vector<SessionBody>& dropped) {
    SessionState& s = it->second;
    dropped.push_back(std::move(static_cast<SessionBody&>(s)));
    Resting r{std::move(static_cast<SessionSummary&>(s)), std::move(s.live), s.change_count_, std::string()};
    std::string id = it->first;
    map_.erase(it);
    rest_.emplace(std::move(id), std::move(r));
}

bool SessionStore::make_cold(std::string_view id, std::uint64_t count) {
    std::vector<SessionBody> dropped;  // freed after the lock is released
    std::unique_lock lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    const SessionState& s = it->second;
    // A count other than the current one means the session changed after the request was made, so
    // it stays warm.
    if (s.change_count_ != count || !may_rest(s, s.change_count_, s.saved_count_)) return false;
    rest_locked(it, dropped);
    return true;
}

std::size_t SessionStore::rest_beyond(std::size_t cap) {
    std::vector<SessionBody> dropped;  // freed after the lock is released
    std::unique_lock lock(mu_);
    // Sessions that have unsaved changes, refused content or live receivers are never candidates,
    // so fewer than map_.size() - cap may go to rest.
    if (map_.size() <= cap) return 0;
    // The last activity of each candidate: its newest event, else its creation.
    std::vector<std::pair<Timestamp, StateMap::iterator>> idle;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
        const SessionState& s = it->second;
        if (may_rest(s, s.change_count_, s.saved_count_)) idle.emplace_back(s.stored.newest_event.value_or(s.created_at), it);
    }
    // Example: 10 warm sessions, cap 6 and 3 candidates give excess min(4, 3) = 3, and the three
    // least recently active go to rest.
    const std::size_t excess = std::min(map_.size() - cap, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(excess), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    dropped.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) rest_locked(idle[i].second, dropped);
    return excess;
}

void SessionStore::note_journal_seq(std::string_view id, std::uint64_t seq) {
    std::unique_lock lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) {
        SessionState& s = it->second;
        // The sequence only moves forward; an older or equal one changes nothing.
        if (s.journal_seq >= seq) return;
        s.journal_seq = seq;
        ++s.change_count_;  // so the next save writes it
    } else if (auto r = rest_.find(id); r != rest_.end() && r->second.summary.journal_seq < seq) {
        // Nothing else changed: the record holds what its file holds, and
        // the journal keeps the request until a save covers it.
        r->second.summary.journal_seq = seq;
    }
}

bool SessionStore::remove(std::string_view id) {
    ChangeNotice notice(changes_, id);
    std::unique_lock lock(mu_);
    // True when the id was in either map.
    return map_.erase(std::string(id)) + rest_.erase(std::string(id)) > 0;
}

bool SessionStore::contains(std::string_view id) const {
    std::shared_lock lock(mu_);
    return map_.contains(id) || rest_.contains(id);
}

std::size_t SessionStore::size() const {
    std::shared_lock lock(mu_);
    return map_.size() + rest_.size();
}

std::optional<std::uint64_t> SessionStore::change_count(std::string_view id) const {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) return it->second.change_count_;
    return cold_count_locked(id);
}

std::size_t SessionStore::cold_count() const {
    std::shared_lock lock(mu_);
    return rest_.size();
}

std::vector<std::string> SessionStore::ids() const {
    std::vector<std::string> out;
    for_each([&](const SessionSummary& s) { out.push_back(s.id); });
    return out;
}

void SessionStore::set_files_dir(std::filesystem::path dir) {
    std::unique_lock lock(mu_);
    dir_ = std::move(dir);
}

std::filesystem::path SessionStore::files_dir() const {
    std::shared_lock lock(mu_);
    return dir_;
}

// ---- cold sessions ----

std::shared_ptr<const SessionBody> SessionStore::load_body(std::string_view id, std::uint64_t count,
                                                         std::string* refused) const {
    {
        // A cached body counts only for the same change count; an entry for the id with another
        // count is stale and is dropped before the file is read.
        std::lock_guard lock(cache_mu_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->id != id) continue;
            if (it->count == count) {
                cache_.splice(cache_.begin(), cache_, it);
                if (refused) *refused = cache_.front().refused;
                return cache_.front().body;
            }
            cache_.erase(it);
            break;
        }
    }
    // The disk work happens under no lock at all.
    const std::filesystem::path dir = files_dir();
    // The id read from the file must match the one asked for; otherwise, or when reading fails,
    // the body stays empty and a warning is logged.
    auto content = read_session_record(dir, id);
    std::shared_ptr<SessionBody> body = std::make_shared<SessionBody>();
    std::string left_out;
    if (content && content->record.id == id) {
        *body = std::move(static_cast<SessionBody&>(content->record));
        if (!content->refused.empty()) {
            left_out = refused_text(content->refused);
            log::warn(fmt::format("The file of session {} holds what this version leaves out ({}); it is kept aside "
                                  "when the session changes",
                                  id, refused_text(content->refused)));
        }
    } else {
        log::warn(fmt::format("The file of session {} in {} could not be read again; its events and findings are "
                              "not shown",
                              id, dir.string()));
    }
    // A failed read is cached as well, so the file is not read again for that same count.
    if (refused) *refused = left_out;
    std::lock_guard lock(cache_mu_);
    cache_.push_front(CachedBody{std::string(id), count, body, std::move(left_out)});
    while (cache_.size() > kBodyCacheSize) cache_.pop_back();
    return body;
}

std::optional<SessionRecord> SessionStore::cold_record(std::string_view id, std::uint64_t count) const {
    // The body is read before mu_ is taken; if the session was warmed or replaced meanwhile, its
    // count no longer matches and nothing is returned.
    auto body = load_body(id, count);
    std::shared_lock lock(mu_);
    auto r = rest_.find(id);
    if (r == rest_.end() || r->second.change_count != count) return std::nullopt;
    SessionRecord out;
    static_cast<SessionSummary&>(out) = r->second.summary;
    static_cast<SessionBody&>(out) = *body;
    return out;
}

void SessionStore::warm(std::string_view id, std::uint64_t count) {
    std::string refused;
    auto body = load_body(id, count, &refused);
    SessionRecord record;
    // The body is copied before mu_ is taken, so the cached copy stays shared with other readers
    // and the lock is not held during the copy.
    static_cast<SessionBody&>(record) = *body;  // copied outside the lock
    std::unique_lock lock(mu_);
    auto r = rest_.find(id);
    // The session was warmed, replaced or removed while the file was read, so it is left as it is.
    if (r == rest_.end() || r->second.change_count != count) return;
    Resting& rest = r->second;
    static_cast<SessionSummary&>(record) = std::move(rest.summary);
    SessionState s = SessionState::from_record(std::move(record));
    s.live = std::move(rest.live);
    s.change_count_ = rest.change_count;
    // Saved equals change because the body has just come from the file.
    s.saved_count_ = rest.change_count;
    // Refused content found in the file replaces what the resting record held.
    s.refused_ = refused.empty() ? std::move(rest.refused) : std::move(refused);
    // A body that could not be read: the file is kept aside when the
    // session is written next, rather than replaced by an empty one.
    if (s.counts() != s.stored && s.refused_.empty())
        s.refused_ = fmt::format("{} events and their findings (the file could not be read again)", s.stored.events);
    rest_.erase(r);
    map_.emplace(std::string(id), std::move(s));
}

SharedSessionStore new_store() { return std::make_shared<SessionStore>(); }

}  // namespace tavri::server
