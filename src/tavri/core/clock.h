// Where a part takes the current time from.
//
// A Clock answers the current UTC time: now_utc by default (which a
// FixedClock may hold on a thread, see time.h), a fixed time in a test. The
// server's comes with its Env (env.h); library parts without an Env take
// one in their settings, now_utc unless told otherwise.
#pragma once

#include <functional>

#include "tavri/core/time.h"

namespace tavri {

using Clock = std::function<Timestamp()>;

}  // namespace tavri
