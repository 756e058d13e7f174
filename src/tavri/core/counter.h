// Counting helpers shared by the plug-ins.
//
// Counts here come from outside (hook payloads, adapters) or grow for the
// life of a long-running instance; a sum that would wrap is pinned at the
// type's maximum instead of being reported as a small number.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <mutex>

namespace tavri {

// a + b, or the largest value of T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// a * b, or the largest value of T when the product does not fit.
template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
    return b != 0 && a > std::numeric_limits<T>::max() / b ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

// An unsigned counter behind its own mutex. Safe to use from any number of
// threads; each call locks only this counter, so two counters read one
// after the other are each consistent but not a snapshot of both.
template <std::unsigned_integral T = std::uint64_t>
class GuardedCounter {
public:
    constexpr GuardedCounter() = default;
    constexpr explicit GuardedCounter(T initial) : value_(initial) {}
    GuardedCounter(const GuardedCounter&) = delete;
    GuardedCounter& operator=(const GuardedCounter&) = delete;

    // Adds n (default 1), stopping at the maximum.
    void add(T n = 1) {
        std::lock_guard lock(mutex_);
        value_ = saturating_add(value_, n);
    }
    // Takes one away, stopping at zero.
    void decrement() {
        std::lock_guard lock(mutex_);
        if (value_ > 0) --value_;
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_ = 0;
};

}  // namespace tavri
