// The dashboard server's session store: every SessionState by id, behind
// one reader-writer lock.
//
// Ingestion, the live endpoints and the session views all go through the
// small scoped accessors below, so every lock scope is visible at its call
// site and none outlives a statement: callers copy what they need out of
// the callback and never call a plug-in, touch the disk or wait on a socket
// inside it.
//
// Sessions at rest. A session read from its file that nobody changes keeps
// only its summary in memory (it is "cold"); its body stays in the file.
// read() and write() load the body when asked, outside the lock, through a
// small cache of recently read bodies (kBodyCacheSize); a write makes the
// session "warm" again for good, so a live session never waits on the disk
// after its first envelope. for_each() hands out summaries only, so a list
// view never touches a file. A cold session is held compactly (its summary,
// its live channel and its save counters; no body, no intervention queue or
// observation mirror), so 10,000 stored sessions cost tens of MiB. Warm
// sessions beyond a cap (live_cap(), which the server sets from
// TAVRI_MAX_LIVE_SESSIONS) go to rest once saved, the longest idle first
// (rest_beyond()).
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <map>
#include <utility>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/shared_mutex.h"
#include "tavri/server/store/session.h"

namespace tavri::server {

// Bodies of cold sessions kept in memory after a view read them.
inline constexpr std::size_t kBodyCacheSize = 32;

// How many sessions keep their body in memory, at most, once saved: a
// saved session beyond it that nobody follows live goes to rest, the one
// idle the longest first. Far above the agents one person runs at once.
inline constexpr std::size_t kDefaultLiveSessionCap = 200;
// The cap `env` asks for: TAVRI_MAX_LIVE_SESSIONS (a whole number from 1),
// else kDefaultLiveSessionCap (with a warning for any other value).
std::size_t live_session_cap(const Env& env);

class SessionStore {
public:
    // Calls f(const SessionRecord&) with the whole record, under the read
    // lock for a warm session; a cold one's body is read from its file (or
    // the cache) first, outside the lock, and f runs on that copy. Nothing
    // when the id is unknown. The callback's result is returned (wrapped),
    // so the caller copies out what it needs.
    template <class F>
    auto read(std::string_view id, F&& f) const {
        using R = std::invoke_result_t<F&, const SessionRecord&>;
        using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
        for (;;) {
            std::uint64_t cold_count = 0;
            {
                std::shared_lock lock(mu_);
                auto it = map_.find(id);
                if (it != map_.end())
                    return call<Out>(f, static_cast<const SessionRecord&>(it->second));
                auto count = cold_count_locked(id);
                if (!count) return Out();
                cold_count = *count;
            }
            if (auto full = cold_record(id, cold_count)) return call<Out>(f, static_cast<const SessionRecord&>(*full));
            // Warmed or replaced meanwhile: look again.
        }
    }
    // Calls f(SessionState&) under the write lock; nothing when unknown.
    // Raises the record's change count (before f runs, so the count is
    // raised whatever f does, even when it throws) and refreshes the
    // summary's list counts after f. A cold session is warmed first.
    template <class F>
    auto write(std::string_view id, F&& f) {
        ChangeNotice notice(changes_, id);  // sent after the lock is released
        using R = std::invoke_result_t<F&, SessionState&>;
        using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
        for (;;) {
            std::uint64_t cold_count = 0;
            {
                std::unique_lock lock(mu_);
                auto it = map_.find(id);
                if (it != map_.end()) return mutate<Out>(it->second, f);
                auto count = cold_count_locked(id);
                if (!count) return Out();
                cold_count = *count;
            }
            warm(id, cold_count);
        }
    }
    // Under the write lock: finds the record or inserts make() under `id`,
    // then calls f(SessionState&, bool created). Raises the change count.
    template <class Make, class F>
    auto upsert(const std::string& id, Make&& make, F&& f) {
        ChangeNotice notice(changes_, id);  // sent after the lock is released
        for (;;) {
            std::uint64_t cold_count = 0;
            {
                std::unique_lock lock(mu_);
                auto it = map_.find(id);
                bool created = false;
                if (it == map_.end() && !rest_.contains(id)) {
                    it = map_.emplace(id, make()).first;
                    created = true;
                }
                if (it != map_.end()) {
                    SessionState& s = it->second;
                    ++s.change_count_;
                    struct Refresh {
                        SessionState& s;
                        ~Refresh() { s.stored = s.counts(); }
                    } refresh{s};
                    return f(s, created);
                }
                cold_count = *cold_count_locked(id);
            }
            warm(id, cold_count);
        }
    }
    // Calls f(const SessionSummary&) for every record under one read lock.
    // Keep f short (copying a few fields); long work belongs outside.
    template <class F>
    void for_each(F&& f) const {
        static_assert(std::is_invocable_v<F&, const SessionSummary&>,
                      "for_each hands out summaries: take a const SessionSummary& (use read() for a whole record)");
        std::shared_lock lock(mu_);
        // The two maps merged, in id order.
        auto a = map_.begin();
        auto b = rest_.begin();
        while (a != map_.end() || b != rest_.end()) {
            if (b == rest_.end() || (a != map_.end() && a->first < b->first))
                f(static_cast<const SessionSummary&>((a++)->second));
            else
                f(static_cast<const SessionSummary&>((b++)->second.summary));
        }
    }
    // Calls f(const SessionSummary&) under the read lock, never touching the
    // disk; nothing when the id is unknown.
    template <class F>
    auto summary(std::string_view id, F&& f) const {
        using R = std::invoke_result_t<F&, const SessionSummary&>;
        std::shared_lock lock(mu_);
        if (auto it = map_.find(id); it != map_.end())
            return std::optional<R>(f(static_cast<const SessionSummary&>(it->second)));
        if (auto it = rest_.find(id); it != rest_.end())
            return std::optional<R>(f(static_cast<const SessionSummary&>(it->second.summary)));
        return std::optional<R>();
    }
    // The session's live channel (subscribe outside the lock), or null.
    std::shared_ptr<LiveChannel> live_channel(std::string_view id) const;
    // The session's intervention queue, or nothing for an unknown id (the
    // queue itself may be null).
    std::optional<std::shared_ptr<InterventionQueue>> intervention_queue(std::string_view id) const;

    // Inserts or replaces the record under its own id (write lock). The
    // record counts as changed (not yet saved).
    void insert(SessionState s);
    // The same for a record just read from its own file: it counts as
    // saved, so an idle store writes nothing.
    void insert_saved(SessionState s);
    // The same, keeping only the summary in memory: the body is read from
    // the session's file in files_dir() when asked.
    void insert_cold(SessionState s);
    // Removes the record (write lock); its live channel closes.
    bool remove(std::string_view id);
    bool contains(std::string_view id) const;
    std::size_t size() const;
    // All ids, in map order (read lock).
    std::vector<std::string> ids() const;
    // The record's change count (SessionState::change_count), or nothing.
    std::optional<std::uint64_t> change_count(std::string_view id) const;
    // How many sessions keep their body in their file only.
    std::size_t cold_count() const;
    // Sends saved sessions to rest, the longest idle first, while more than
    // `cap` keep their body in memory. Only sessions unchanged since their
    // last save, whose file holds all they have and that nobody follows
    // live, go; a later request brings one back from its file. Returns how
    // many went.
    std::size_t rest_beyond(std::size_t cap);
    // Notes that the session's record holds journal record `seq` (a no-op
    // for an unknown session), without a change notice: the request the
    // record belongs to has changed the session already.
    void note_journal_seq(std::string_view id, std::uint64_t seq);

    // The folder holding the files of cold sessions (set when loading).
    void set_files_dir(std::filesystem::path dir);
    std::filesystem::path files_dir() const;
    // How many sessions keep their body in memory once saved (the cap each
    // save and load applies with rest_beyond); kDefaultLiveSessionCap
    // until set.
    void set_live_cap(std::size_t cap) { live_cap_.store(cap, std::memory_order_relaxed); }
    std::size_t live_cap() const { return live_cap_.load(std::memory_order_relaxed); }

    // The ids of records as they are written, inserted or removed, each
    // sent once the store's lock is released (so listeners are never woken
    // under it). Subscribers see only changes after they subscribed.
    const std::shared_ptr<ChangeChannel>& changes() const { return changes_; }

    // ---- bookkeeping of the saves (used by save_sessions) ----

    // Ids of the records changed since their last successful save, in map
    // order (read lock).
    std::vector<std::string> unsaved_ids() const;
    // Calls f(const SessionRecord&) under the read lock and returns its
    // result with the record's change count taken under the same lock.
    // Only for saving (a changed record is never cold).
    template <class F>
    auto snapshot(std::string_view id, F&& f) const {
        std::shared_lock lock(mu_);
        using R = std::invoke_result_t<F&, const SessionRecord&>;
        auto it = map_.find(std::string(id));
        if (it == map_.end()) return std::optional<std::pair<R, std::uint64_t>>();
        return std::optional(std::pair(f(static_cast<const SessionRecord&>(it->second)), it->second.change_count_));
    }
    // Records that the copy taken at change count `count` is on disk; a
    // record changed since stays unsaved. Clears the failure mark.
    void mark_saved(std::string_view id, std::uint64_t count);
    // Records a failed write; true the first time since the last success,
    // so the failure is logged once per session.
    bool mark_save_failed(std::string_view id);
    // What loading left out of the session's file (empty: nothing).
    std::string refused(std::string_view id) const;
    // Drops the body of a session whose file holds it (saved at change
    // count `count`, unchanged since, nobody following it live); true when
    // it went cold.
    bool make_cold(std::string_view id, std::uint64_t count);

private:
    std::atomic<std::size_t> live_cap_{kDefaultLiveSessionCap};
    void put(SessionState s, bool saved, bool cold);

    // A session at rest: its summary, its live channel (so a follower
    // subscribes without bringing it back) and its save bookkeeping. It is
    // always saved: its file holds all it has.
    struct Resting {
        SessionSummary summary;
        LiveSender live;
        std::uint64_t change_count = 0;
        std::string refused;  // what loading left out of its file (empty: nothing)
    };
    using StateMap = std::map<std::string, SessionState, std::less<>>;
    // The change count of a session at rest, or nothing when none has the
    // id. Under the lock.
    std::optional<std::uint64_t> cold_count_locked(std::string_view id) const;
    // Moves a warm, saved session to rest. Under the write lock.
    void rest_locked(StateMap::iterator it, std::vector<SessionBody>& dropped);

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

    template <class Out, class F, class Arg>
    static Out call(F& f, Arg& arg) {
        if constexpr (std::is_same_v<Out, bool>) {
            f(arg);
            return true;
        } else {
            return Out(f(arg));
        }
    }
    template <class Out, class F>
    static Out mutate(SessionState& s, F& f) {
        ++s.change_count_;
        struct Refresh {
            SessionState& s;
            ~Refresh() { s.stored = s.counts(); }
        } refresh{s};
        return call<Out>(f, s);
    }

    // The whole record of a cold session still at change count `count`:
    // its summary with the body from the cache or its file. Nothing when
    // the session changed or went away meanwhile.
    std::optional<SessionRecord> cold_record(std::string_view id, std::uint64_t count) const;
    // Loads the body of a cold session still at change count `count` and
    // makes it warm (a body that cannot be read leaves it warm and empty,
    // and its file is kept aside at the next save).
    void warm(std::string_view id, std::uint64_t count);
    // The body from the cache or the file; `refused` receives what reading
    // the file left out.
    std::shared_ptr<const SessionBody> load_body(std::string_view id, std::uint64_t count,
                                                 std::string* refused = nullptr) const;

    mutable SharedMutex mu_;
    // Ordered by id, so every walk over the store (lists, aggregates) has one
    // order, before and after a restart.
    StateMap map_;  // sessions with their body in memory
    std::map<std::string, Resting, std::less<>> rest_;  // sessions at rest; never an id of map_
    std::filesystem::path dir_;  // guarded by mu_
    std::shared_ptr<ChangeChannel> changes_ = std::make_shared<ChangeChannel>(kChangeCapacity);

    // Recently read bodies of cold sessions, newest first (own lock).
    struct CachedBody {
        std::string id;
        std::uint64_t count;
        std::shared_ptr<const SessionBody> body;
        std::string refused;  // what reading its file left out
    };
    mutable std::mutex cache_mu_;
    mutable std::list<CachedBody> cache_;
};

using SharedSessionStore = std::shared_ptr<SessionStore>;

SharedSessionStore new_store();

}  // namespace tavri::server
