// What the listener, the connections and the shutdown step share.
//
// Every open connection (plain HTTP, WebSocket, event stream) registers
// here, so the shutdown can close them all actively instead of waiting for
// clients to go away, and the listener can close the oldest idle keep-alive
// connections when too many are open. A byte budget bounds the request
// bodies buffered across all connections at once.
//
// Free of the HTTP library. Thread-safe: all members lock internally and no
// lock is held while a connection is called.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tavri/server/app/app.h"
#include "tavri/server/net/origin_policy.h"

namespace tavri::server::net {

// Limits of the socket side.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;              // request line, headers and trailers
inline constexpr std::size_t kMaxBufferedBodyBytes = 64 * 1024 * 1024;  // all request bodies being read at once
inline constexpr std::size_t kMaxIdleConnections = 256;                 // keep-alive connections waiting for a request
inline constexpr auto kIdleTimeout = std::chrono::seconds(300);         // waiting for the next request
inline constexpr auto kBodyReadTimeout = std::chrono::seconds(10);      // silence while a body is arriving
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);         // a client that stops reading

// A connection as the registry sees it.
class Connection {
public:
    virtual ~Connection() = default;
    // The server is stopping: idle connections and streams close now, a
    // request being answered closes after its response.
    virtual void shut_down() = 0;
    // Too many idle connections: close this one if it is still idle.
    virtual void close_if_idle() = 0;
};

class ConnectionRegistry {
public:
    // Registers a connection; refused (0) once the server is stopping.
    std::uint64_t add(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mu_);
        if (stopping_) return 0;
        std::uint64_t id = ++next_id_;
        conns_.emplace(id, c);
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mu_);
        if (auto it = idle_since_.find(id); it != idle_since_.end()) {
            idle_.erase({it->second, id});
            idle_since_.erase(it);
        }
        conns_.erase(id);
        if (conns_.empty()) empty_cv_.notify_all();
    }
    // Idle = waiting for the next request on a keep-alive connection.
    void set_idle(std::uint64_t id, bool idle) {
        std::lock_guard lock(mu_);
        auto it = idle_since_.find(id);
        if (it != idle_since_.end()) {
            idle_.erase({it->second, id});
            idle_since_.erase(it);
        }
        if (idle && conns_.count(id)) {
            std::uint64_t seq = ++idle_seq_;
            idle_since_.emplace(id, seq);
            idle_.insert({seq, id});
        }
    }
    std::size_t idle_count() const {
        std::lock_guard lock(mu_);
        return idle_.size();
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return conns_.size();
    }
    // Asks the connection idle the longest to close; false when none is idle.
    bool close_oldest_idle() {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mu_);
            while (!idle_.empty() && !victim) {
                auto [seq, id] = *idle_.begin();
                idle_.erase(idle_.begin());
                idle_since_.erase(id);
                if (auto it = conns_.find(id); it != conns_.end()) victim = it->second.lock();
            }
        }
        if (!victim) return false;
        victim->close_if_idle();
        return true;
    }
    // Refuses new registrations and asks every registered connection to shut down.
    void shut_down_all() {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (auto& [id, weak] : conns_)
                if (auto c = weak.lock()) all.push_back(std::move(c));
        }
        for (auto& c : all) c->shut_down();
    }
    bool stopping() const {
        std::lock_guard lock(mu_);
        return stopping_;
    }
    // Waits until every connection has gone; false on timeout.
    template <class Duration>
    bool wait_empty(Duration timeout) {
        std::unique_lock lock(mu_);
        return empty_cv_.wait_for(lock, timeout, [&] { return conns_.empty(); });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable empty_cv_;
    std::map<std::uint64_t, std::weak_ptr<Connection>> conns_;
    std::map<std::uint64_t, std::uint64_t> idle_since_;        // id -> idle sequence
    std::set<std::pair<std::uint64_t, std::uint64_t>> idle_;  // (idle sequence, id), oldest first
    std::uint64_t next_id_ = 0, idle_seq_ = 0;
    bool stopping_ = false;
};

// Bytes of request bodies being buffered, across all connections.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    bool reserve(std::size_t n) {
        std::size_t used = used_.load();
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void release(std::size_t n) { used_.fetch_sub(n); }
    std::size_t used() const { return used_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

struct ServerCore {
    ServerCore(SharedAppState a, Router r, OriginPolicy p)
        : app(std::move(a)), router(std::move(r)), policy(std::move(p)) {}

    SharedAppState app;
    Router router;
    OriginPolicy policy;
    ConnectionRegistry connections;
    ByteBudget body_budget{kMaxBufferedBodyBytes};
};

}  // namespace tavri::server::net
