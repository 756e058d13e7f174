// The enforce block's cool-down against a wall clock that is set back or
// forward: it runs on the monotonic clock, and a block read back from a
// file never counts a time before it was raised.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tavri/server/remediation/remediation.h"

using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::remediation;
using namespace std::chrono_literals;

namespace {

using Mono = std::chrono::steady_clock::time_point;

const std::set<std::string> kEnabled = {"circuit_break"};

bool denied(const Json& answer) {
    const Json* out = json_member(answer, "hookSpecificOutput");
    return out != nullptr && json_str(*out, "permissionDecision") == "deny";
}

HookCall at(Timestamp wall, Mono mono, std::uint64_t events) { return HookCall{"PreToolUse", "Bash", events, wall, mono}; }

}  // namespace

TEST(RemediationClock, CoolDownFollowsTheMonotonicClockWhateverTheWallClockDoes) {
    const Timestamp real = now_utc();
    const Mono m0 = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        std::chrono::hours wall_then;  // wall clock error when the block is raised
        std::chrono::hours wall_later;  // and at the later calls
    };
    const Case cases[] = {
        {"clock a day fast, then corrected", 24h, 0h},
        {"clock right, then set a day back", 0h, -24h},
        {"clock right, then set a day forward", 0h, 24h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRemediation r;
        decide(r, RemediationMode::Enforce, at(real + c.wall_then, m0, 10),
               {{"circuit_break", "secret_leak", iv::CircuitBreak{"leak"}}}, kEnabled);
        ASSERT_TRUE(r.block.has_value());
        // Nine minutes on: still blocked, whatever the wall clock reads.
        EXPECT_TRUE(denied(decide(r, RemediationMode::Enforce, at(real + c.wall_later + 9min, m0 + 9min, 11), {},
                                  kEnabled)));
        // Eleven minutes on: lifted, not a day later (nor a day earlier).
        EXPECT_FALSE(denied(decide(r, RemediationMode::Enforce, at(real + c.wall_later + 11min, m0 + 11min, 12), {},
                                   kEnabled)));
        EXPECT_FALSE(r.block.has_value());
    }
}

TEST(RemediationClock, BlockReadBackFromAFileCountsOnlyTimeThatReallyPassed) {
    const Timestamp real = now_utc();
    const Mono m0 = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        Timestamp since;   // as stored
        bool lifted_now;   // at the first call after the restart
        bool lifted_later; // ten minutes of monotonic time after that
    };
    const Case cases[] = {
        {"raised a day in the future (clock was fast)", real + 24h, false, true},
        {"raised four minutes ago", real - 4min, false, true},
        {"raised an hour ago", real - 1h, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRemediation r;
        r.block = RemediationBlock{c.since, "circuit_break", "secret_leak", "CircuitBreak", "leak", std::nullopt};
        EXPECT_EQ(!denied(decide(r, RemediationMode::Enforce, at(real, m0, 1), {}, kEnabled)), c.lifted_now);
        EXPECT_EQ(!denied(decide(r, RemediationMode::Enforce, at(real, m0 + 6min, 2), {}, kEnabled)),
                  c.lifted_now || c.since == real - 4min);
        EXPECT_EQ(!denied(decide(r, RemediationMode::Enforce, at(real, m0 + 10min, 3), {}, kEnabled)), c.lifted_later);
    }
}
