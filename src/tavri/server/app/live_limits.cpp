/*
 * Counts open live connections and followers per key behind one shared mutex, and hands out
 * move-only tickets that give their place back on release or destruction. connection() reads the
 * descriptor limit first, then admits while the count stays under connection_cap(). follow()
 * admits while the key's count stays under max_per_key_. Each ticket holds a shared_ptr to the
 * counters, so a ticket that outlives its LiveLimits still has counters to decrement.
 */
#include "tavri/server/app/live_limits.h"

#include <algorithm>

#include "tavri/core/platform.h"

namespace tavri::server {

std::size_t descriptor_soft_limit() { return platform::open_file_limit(); }

Result<std::size_t, std::string> raise_descriptor_soft_limit() {
    std::string why;
    // An empty result means the limit was not raised, and the reason is left in why.
    if (auto now = platform::raise_open_file_limit(kMaxDescriptorLimit, &why)) return *now;
    return make_err(why);
}

LiveLimits::LiveLimits(std::size_t max_connections, std::size_t max_per_key, std::size_t (*descriptor_limit)())
    : max_connections_(max_connections), max_per_key_(max_per_key), descriptor_limit_(descriptor_limit) {}

LiveLimits::Ticket& LiveLimits::Ticket::operator=(Ticket&& o) noexcept {
    if (this != &o) {
        // The target first gives back its own admission before taking o's. Moving the shared_ptr
        // leaves o empty, so o's destructor releases nothing.
        release();
        counters_ = std::move(o.counters_);
        key_ = std::move(o.key_);
        connection_ = o.connection_;
    }
    return *this;
}

void LiveLimits::Ticket::release() {
    if (!counters_) return;
    {
        std::lock_guard lock(counters_->mu);
        if (connection_) {
            --counters_->connections;
        } else if (auto it = counters_->followers.find(key_); it != counters_->followers.end()) {
            // Erasing at zero keeps the map holding only keys that still have followers.
            if (--it->second == 0) counters_->followers.erase(it);
        }
    }
    // With counters_ emptied, a second release, or the destructor after an explicit release, does
    // nothing.
    counters_.reset();
}

std::size_t LiveLimits::connection_cap() const {
    const std::size_t limit = descriptor_limit_ ? descriptor_limit_() : 0;
    if (limit == 0) return max_connections_;  // unknown or unlimited
    // For example, a soft limit of 1024 admits at most min(max_connections_, 1024 less
    // kReservedDescriptors). A limit at or below the reservation gives 0, so every connection is
    // refused.
    return std::min(max_connections_, limit > kReservedDescriptors ? limit - kReservedDescriptors : 0);
}

LiveLimits::Ticket LiveLimits::connection() {
    const std::size_t cap = connection_cap();  // a system call: outside the lock
    std::lock_guard lock(counters_->mu);
    // The default Ticket is empty and tests false, and the count is left unchanged.
    if (counters_->connections >= cap) return {};
    ++counters_->connections;
    return Ticket(counters_, {}, true);
}

LiveLimits::Ticket LiveLimits::follow(const std::string& key) {
    std::lock_guard lock(counters_->mu);
    // operator[] creates a zero count for a key not seen yet, and the first admitted follow raises
    // it to one.
    std::size_t& n = counters_->followers[key];
    if (n >= max_per_key_) return {};
    ++n;
    return Ticket(counters_, key, false);
}

std::size_t LiveLimits::connections() const {
    std::lock_guard lock(counters_->mu);
    return counters_->connections;
}

std::size_t LiveLimits::followers(const std::string& key) const {
    std::lock_guard lock(counters_->mu);
    auto it = counters_->followers.find(key);
    return it == counters_->followers.end() ? 0 : it->second;
}

}  // namespace tavri::server
