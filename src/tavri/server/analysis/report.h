// The complete analysis report of one session (GET
// /api/v1/sessions/{id}/analysis): cost and token accounting, tool usage,
// context pressure, verdicts, recommendations, the event log, hook trace,
// tool and prompt instances, the detector report and observation summaries.
//
// Computed on request from one session record; nothing is cached. The
// handler copies the record under the store's read lock and builds the
// report from the copy, so the report is a consistent snapshot and the lock
// is held only for the copy.
#pragma once

#include <cstdint>

#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/store.h"

namespace tavri::server::analysis {

// Whole seconds from creation to completion, or to `now` while the session
// is not completed (truncated toward zero; 0, never negative, when the wall
// clock went back).
std::int64_t duration_secs(const SessionSummary& s, Timestamp now);

Json build_analysis(const SessionRecord& s, Timestamp now);

}  // namespace tavri::server::analysis
