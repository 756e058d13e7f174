// The summary sections of the session analysis: token and cost accounting,
// tool usage, context pressure, session counts, the detector report, the
// per-dimension observation groups and the recommendations.
//
// Each function reads one session record and builds one JSON section;
// nothing is cached or stored. Ratios and money are doubles (non-finite
// values come out as null), counters are integers.
#pragma once

#include <string>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/server/store/store.h"

namespace tavri::server::analysis {

Json token_analysis(const SessionRecord& s);
Json tool_summary(const SessionRecord& s);
Json context_analysis(const SessionRecord& s);
Json session_summary(const SessionRecord& s);
Json detector_report(const SessionRecord& s);
Json observation_details(const SessionRecord& s);
// The prompt texts with their length and token estimate.
Json prompt_history_json(const SessionRecord& s);
std::vector<std::string> recommendations(const SessionRecord& s);

}  // namespace tavri::server::analysis
