// A session's cost, and where the figure comes from.
//
// Every view that shows what a session cost asks here, so they all agree:
//   1. telemetry: the sum of cost_usd over the agent's api_request records
//      (or, when only metrics arrived, its claude_code.cost.usage total);
//   2. transcript: the CLI's own running account read from its transcript
//      (the latest cost record);
//   3. estimate: the session's tokens priced with the built-in price table
//      (input and output, less the cache-read saving).
// The figures of the first two include the session's subagents.
//
// Pure functions of one record; the caller holds the store's lock or has a
// copy.
#pragma once

#include "tavri/server/store/store.h"

namespace tavri::server::telemetry {

enum class CostSource { Telemetry, Transcript, Estimate };
// "telemetry", "transcript", "estimate"
const char* to_string(CostSource source);

struct SessionCost {
    double usd = 0;
    CostSource source = CostSource::Estimate;
};

SessionCost session_cost(const SessionSummary& s);

// The price-table figure alone (the estimate above).
double estimated_cost_usd(const SessionSummary& s);

// The views' `data_source` text: "telemetry" when the cost comes from
// telemetry, otherwise what the token figures rest on ("transcript", or the
// estimated text).
const char* data_source_text(const SessionSummary& s);

}  // namespace tavri::server::telemetry
