// The store's reader-writer lock must exclude from its very first use:
// sessions are created by the first hook calls of an agent, which often
// arrive at once on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tavri/core/shared_mutex.h"

using tavri::SharedMutex;

TEST(SharedMutex, ThreadsRacingForTheFirstLockOfAFreshOneTakeTurns) {
    // Each round, four threads wait for each other and then all lock a new
    // mutex at once (with MinGW-w64's std::shared_mutex about one round in
    // twenty let two writers in together, and some rounds never ended).
    constexpr int kRounds = 100, kThreads = 4;
    int rounds_with_overlap = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto mu = std::make_unique<SharedMutex>();
        std::atomic<int> ready{0}, inside{0}, overlaps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int i = 0; i < 20; ++i) {
                    if (t % 2 == 0) {
                        std::unique_lock lock(*mu);
                        if (inside.fetch_add(1) != 0) ++overlaps;
                        std::this_thread::yield();
                        inside.fetch_sub(1);
                    } else {
                        std::shared_lock lock(*mu);  // readers may share, never with a writer
                        if (inside.load() != 0) ++overlaps;
                    }
                }
            });
        for (auto& th : threads) th.join();
        if (overlaps.load() != 0) ++rounds_with_overlap;
    }
    EXPECT_EQ(rounds_with_overlap, 0);
}
