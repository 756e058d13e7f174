// A session's history as the dashboard draws it: one sample after each
// ingested hook (health, cumulative tokens and cost, the latest context
// pressure reading, findings held), and the analysis member built from it.
//
// The samples stay bounded without losing the session's start: when
// kMaxSamples are held, every other one is dropped (the newest is always
// kept), so a long session is drawn end to end at a coarser step.
//
// Pure functions of the record they are given; callers hold the store's
// write lock for record_sample (microseconds) and work on a copy otherwise.
#pragma once

#include "tavri/core/json.h"
#include "tavri/core/time.h"
#include "tavri/server/store/store.h"

namespace tavri::server {

// Appends the session's current figures as a sample taken at `at`.
void record_sample(SessionState& s, Timestamp at);

// The analysis answer's `series` member:
//   {"samples": [{"at", "health", "tokens", "cost_usd", "context_pct", "findings"}],
//    "compactions": [time texts of the context compactions],
//    "findings": [{"at", "count", "items": [{"category", "severity", "description"}]}]}
// A findings entry marks the sample at which `count` more findings were held;
// its items are those findings while the session's list still holds them
// in order (empty otherwise).
Json series_json(const SessionRecord& s);


}  // namespace tavri::server
