// Applying the write-ahead journal at start (store/journal.h): every
// request recorded there that the session files do not hold yet is applied
// again, in the order of its record, at the time it was first received
// (FixedClock), through the same functions its route uses. Nothing is
// journaled again and nothing is answered; the next save writes the
// sessions it changed and cuts the journal.
#pragma once

#include <cstddef>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

struct ReplayResult {
    std::size_t applied = 0;        // records applied
    std::size_t already_saved = 0;  // records every session file held already
    std::size_t unreadable = 0;     // records whose body did not read
};

// Replays the records app.journal found when it was opened (nothing
// without a journal). Damaged segment tails are reported with one warning
// each.
ReplayResult replay_journal(const AppState& app);

}  // namespace tavri::server::routes
