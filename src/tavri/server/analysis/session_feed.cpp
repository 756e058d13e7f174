/*
 * Serves the server-wide session feed: each subscriber gets a FeedSource that drains its own
 * receiver on the store's change channel and turns the pending session ids into one JSON event.
 * subscribe_session_feed reserves a slot in the process-wide subscriber count before it builds a
 * source, and the source's destructor gives the slot back, so the count follows the live sources.
 * On each next() call the source gathers distinct ids until the channel is empty. It answers
 * resync when it fell behind or too many ids changed; otherwise it reads each id from the store
 * and lists it either as an entry or as removed.
 */
#include "tavri/server/analysis/session_feed.h"

#include <atomic>
#include <set>
#include <string>
#include <utility>

#include "tavri/server/analysis/session_query.h"

namespace tavri::server {

namespace {

std::atomic<std::size_t> g_subscribers{0};

class FeedSource : public StreamSource {
public:
    FeedSource(SharedSessionStore store, SharedEnv env, ChangeChannel::Receiver rx)
        : store_(std::move(store)), env_(std::move(env)), rx_(std::move(rx)) {}
    ~FeedSource() override { g_subscribers.fetch_sub(1); }

    Next next(std::string& data) override {
        std::set<std::string> ids;
        bool resync = false, closed = false;
        // Drains everything pending right now. The ids go into a sorted set, so a session that
        // changed many times is described once.
        for (bool more = true; more;) {
            auto r = rx_.try_recv();
            switch (r.status) {
                case ChangeChannel::Status::Value:
                    if (ids.size() < kMaxFeedBatch)
                        ids.insert(std::move(*r.value));
                    else if (ids.count(*r.value) == 0)
                        resync = true;
                    break;
                case ChangeChannel::Status::Lagged: resync = true; break;
                case ChangeChannel::Status::Empty: more = false; break;
                case ChangeChannel::Status::Closed:
                    closed = true;
                    more = false;
                    break;
            }
        }
        // A resync throws away the collected ids, because the subscriber reads the whole list
        // again anyway.
        if (resync) {
            data = R"({"type":"resync"})";
            return Next::Data;
        }
        if (ids.empty()) return closed ? Next::Closed : Next::Empty;

        const Timestamp now = env_->now();
        Json sessions = Json::array(), removed = Json::array();
        for (const std::string& id : ids) {
            auto entry = store_->read(id, [&](const SessionRecord& s) { return session_row_json(s, now); });
            // An id the store no longer holds is reported under "removed".
            if (entry)
                sessions.push_back(std::move(*entry));
            else
                removed.push_back(id);
        }
        data = Json{{"type", "sessions"}, {"sessions", std::move(sessions)}, {"removed", std::move(removed)}}.dump(
            -1, ' ', false, Json::error_handler_t::replace);
        return Next::Data;
    }

    void notify_when_ready(std::function<void()> wake) override { rx_.notify_when_ready(std::move(wake)); }
    bool lapped() const override { return rx_.lapped(); }

private:
    SharedSessionStore store_;
    SharedEnv env_;
    ChangeChannel::Receiver rx_;
};

}  // namespace

std::shared_ptr<StreamSource> subscribe_session_feed(const SharedSessionStore& store, const SharedEnv& env) {
    std::size_t open = g_subscribers.load();
    do {
        if (open >= kMaxFeedSubscribers) return nullptr;
    } while (!g_subscribers.compare_exchange_weak(open, open + 1));
    return std::make_shared<FeedSource>(store, env, store->changes()->subscribe());
}

std::size_t feed_subscriber_count() { return g_subscribers.load(); }

}  // namespace tavri::server
