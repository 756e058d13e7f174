// A reader-writer lock that is ready for every thread once constructed.
//
// MinGW-w64's thread library (the Windows builds made with GCC: the test
// build and any user's MinGW build) sets up a std::shared_mutex on its
// first lock, and the set-up is not safe against a race: when several
// threads take the first lock of a fresh one at the same moment, two of
// them can hold it exclusively at once, and some never return. Taking
// and releasing it once in the constructor, before any other thread can
// see the object, does the set-up on one thread. Elsewhere it costs one
// uncontended lock per construction.
//
// Use it wherever a std::shared_mutex would go; std::unique_lock and
// std::shared_lock work with it unchanged.
#pragma once

#include <shared_mutex>

namespace tavri {

class SharedMutex : public std::shared_mutex {
public:
    SharedMutex() {
        lock();
        unlock();
    }
};

}  // namespace tavri
