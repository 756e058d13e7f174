// Bounds on live subscribers, so that no number of slow or idle stream
// clients slows ingestion or takes the descriptors hook calls need.
//
// Every live connection (a WebSocket on /ws, an event stream, and any
// stream kind added later) holds a connection ticket for as long as it is
// open, and a follow ticket for the session (or other channel key) it
// follows. Tickets are refused, never waited for:
//   - connections: at most kMaxLiveConnections at once, and never more than
//     the descriptor limit less kReservedDescriptors, so plain requests
//     (hook calls above all) always find a descriptor (the limit is read
//     at every admission: raising or lowering it takes effect at once);
//   - followers: at most kMaxSubscribersPerSession per key.
// A route refuses a stream whose ticket is refused with 503; a WebSocket
// that may not follow its session gets an error message and is closed.
//
// What each subscriber may hold back, whatever the kind of stream:
//   - its kernel send buffer is set to kLiveSendBufferBytes (set_small_
//     send_buffer in net/), instead of the several megabytes the kernel
//     would grow it to for a client that does not read;
//   - it takes the next message from its channel only when the previous
//     write has finished, so its queue is the channel's ring of newest
//     values (Broadcast), shared by every subscriber and never copied per
//     subscriber;
//   - once the ring has overtaken it (it fell more than the ring's
//     capacity behind) it is dropped: a client still reading gets one last
//     message saying how many values it missed ({"event": "lagged",
//     "skipped": n}) and the connection is closed; a client that took not
//     a byte of a write for kStalledWriteGrace (looked at every
//     kStallCheckInterval while a write is under way; writes go out in
//     pieces of kLiveWriteChunk, so slow progress counts) is closed without
//     it.
// A new stream kind follows the same three rules and takes both tickets.
//
// Thread-safe: the counters sit behind one mutex held for a map lookup.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavri/core/result.h"
#include "tavri/server/store/limits.h"

namespace tavri::server {

// The process's current soft limit on open descriptors (0 when unknown or
// unlimited).
std::size_t descriptor_soft_limit();
// Raises the soft limit to the hard one (at most kMaxDescriptorLimit), as
// the server does at start; returns the soft limit now in force, or an
// error text when it could not be raised.
Result<std::size_t, std::string> raise_descriptor_soft_limit();

class LiveLimits {
    struct Counters;

public:
    // `descriptor_limit` reads the descriptor limit (tests pass their own).
    explicit LiveLimits(std::size_t max_connections = kMaxLiveConnections,
                        std::size_t max_per_key = kMaxSubscribersPerSession,
                        std::size_t (*descriptor_limit)() = descriptor_soft_limit);

    // A held admission; gives its place back when destroyed. Move-only.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&& o) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        explicit operator bool() const { return counters_ != nullptr; }
        void release();

    private:
        friend class LiveLimits;
        Ticket(std::shared_ptr<Counters> c, std::string key, bool connection)
            : counters_(std::move(c)), key_(std::move(key)), connection_(connection) {}
        std::shared_ptr<Counters> counters_;
        std::string key_;
        bool connection_ = false;
    };

    // An empty ticket when the connection or descriptor bound is reached.
    Ticket connection();
    // An empty ticket when `key` has kMaxSubscribersPerSession followers.
    Ticket follow(const std::string& key);

    // How many connections may be open now (both bounds applied).
    std::size_t connection_cap() const;
    std::size_t connections() const;
    std::size_t followers(const std::string& key) const;

private:
    struct Counters {
        std::mutex mu;
        std::size_t connections = 0;
        std::map<std::string, std::size_t, std::less<>> followers;
    };
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::size_t max_connections_, max_per_key_;
    std::size_t (*descriptor_limit_)();
};

// The tickets one live connection holds.
struct LiveTickets {
    LiveLimits::Ticket connection, follow;
};

}  // namespace tavri::server
