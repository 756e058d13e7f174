#include "tavri/server/store/session_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/store/persistence.h"

namespace tavri::server {

void SessionStore::put(SessionState s, bool saved, bool cold) {
    std::string id = s.id;
    // A cold record arrives with its body dropped and its counts kept, or
    // whole (then the counts are taken before the body goes).
    if (!cold || s.counts() != StoredCounts{}) s.stored = s.counts();
    if (cold) static_cast<SessionBody&>(s) = SessionBody{};
    std::unique_lock lock(mu_);
    auto it = map_.find(id);
    // Counts continue above those of a replaced record, so a save still
    // holding a copy of that one cannot mark the new record saved.
    const std::uint64_t base = it == map_.end() ? 0 : std::max(it->second.change_count_, it->second.saved_count_);
    s.change_count_ = base + 1;
    s.saved_count_ = saved ? base + 1 : 0;
    s.save_failure_logged_ = false;
    s.cold_ = cold;
    if (it == map_.end())
        map_.emplace(std::move(id), std::move(s));
    else
        it->second = std::move(s);
}

void SessionStore::insert(SessionState s) { put(std::move(s), false, false); }

void SessionStore::insert_saved(SessionState s) { put(std::move(s), true, false); }

void SessionStore::insert_cold(SessionState s) { put(std::move(s), true, true); }

std::shared_ptr<LiveChannel> SessionStore::live_channel(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(id));
    return it == map_.end() ? nullptr : it->second.live.channel();
}

std::optional<std::shared_ptr<InterventionQueue>> SessionStore::intervention_queue(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end()) return std::nullopt;
    return it->second.intervention_queue;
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
    auto it = map_.find(std::string(id));
    if (it == map_.end()) return;
    if (count > it->second.saved_count_) it->second.saved_count_ = count;
    it->second.save_failure_logged_ = false;
    it->second.refused_.clear();
}

bool SessionStore::mark_save_failed(std::string_view id) {
    std::unique_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end() || it->second.save_failure_logged_) return false;
    it->second.save_failure_logged_ = true;
    return true;
}

std::string SessionStore::refused(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(id));
    return it == map_.end() ? std::string() : it->second.refused_;
}

bool SessionStore::make_cold(std::string_view id, std::uint64_t count) {
    SessionBody dropped;  // freed after the lock is released
    std::unique_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end()) return false;
    SessionState& s = it->second;
    if (s.cold_ || s.change_count_ != count || s.saved_count_ != count || !s.refused_.empty() ||
        s.live.receiver_count() > 0)
        return false;
    dropped = std::move(static_cast<SessionBody&>(s));
    static_cast<SessionBody&>(s) = SessionBody{};
    s.observation_mirror.reset();
    s.cold_ = true;
    return true;
}

bool SessionStore::remove(std::string_view id) {
    std::unique_lock lock(mu_);
    return map_.erase(std::string(id)) > 0;
}

bool SessionStore::contains(std::string_view id) const {
    std::shared_lock lock(mu_);
    return map_.count(std::string(id)) > 0;
}

std::size_t SessionStore::size() const {
    std::shared_lock lock(mu_);
    return map_.size();
}

std::optional<std::uint64_t> SessionStore::change_count(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end()) return std::nullopt;
    return it->second.change_count_;
}

std::size_t SessionStore::cold_count() const {
    std::shared_lock lock(mu_);
    return static_cast<std::size_t>(std::count_if(map_.begin(), map_.end(), [](const auto& e) { return e.second.cold_; }));
}

std::vector<std::string> SessionStore::ids() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [id, s] : map_) out.push_back(id);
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
    if (refused) *refused = left_out;
    std::lock_guard lock(cache_mu_);
    cache_.push_front(CachedBody{std::string(id), count, body, std::move(left_out)});
    while (cache_.size() > kBodyCacheSize) cache_.pop_back();
    return body;
}

std::optional<SessionRecord> SessionStore::cold_record(std::string_view id, std::uint64_t count) const {
    auto body = load_body(id, count);
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end() || !it->second.cold_ || it->second.change_count_ != count) return std::nullopt;
    SessionRecord out;
    static_cast<SessionSummary&>(out) = it->second;
    static_cast<SessionBody&>(out) = *body;
    return out;
}

void SessionStore::warm(std::string_view id, std::uint64_t count) {
    std::string refused;
    auto body = load_body(id, count, &refused);
    std::unique_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end() || !it->second.cold_ || it->second.change_count_ != count) return;
    SessionState& s = it->second;
    static_cast<SessionBody&>(s) = *body;
    s.cold_ = false;
    if (!refused.empty()) s.refused_ = std::move(refused);
    // A body that could not be read: the file is kept aside when the
    // session is written next, rather than replaced by an empty one.
    if (s.counts() != s.stored && s.refused_.empty())
        s.refused_ = fmt::format("{} events and their findings (the file could not be read again)", s.stored.events);
}

SharedSessionStore new_store() { return std::make_shared<SessionStore>(); }

}  // namespace tavri::server
