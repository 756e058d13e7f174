// Meta improvement: looks across every stored session for recurring
// weaknesses of the harness (failing tool calls, context pressure,
// detections without interventions) and proposes rule changes.
//
// Everything is computed afresh from the store on each call: a few figures
// are copied per session under the store's read lock and the analysis runs
// after it is released. Nothing is stored, the harness configuration is
// not touched, and proposals get new random ids on every listing.
//
// Sessions are visited in ascending id order, so listings of the same
// sessions always come out in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/server/store/store.h"

namespace tavri::server::meta {

// What the analysis needs of one session.
struct SessionFigures {
    std::string id;
    std::string agent_type;
    bool finished = false;  // completed or failed
    std::uint64_t detections = 0, interventions = 0;
    std::uint64_t tool_calls = 0, tool_errors = 0, errored_tools = 0;
    double mean_pressure = 0.0, max_pressure = 0.0;
};

SessionFigures figures_of(const SessionSummary& s);
// Figures of every stored session, in ascending id order.
std::vector<SessionFigures> collect(const SessionStore& store);

// The weakness records the improvement cycle finds in one finished session,
// in rule order (tool error rate, undetected issues, context pressure,
// intervention gap).
std::vector<Json> weakness_records(const SessionFigures& f);

// Records grouped by pattern, groups in order of first appearance; each
// group's severity is the greatest severity text in byte order.
Json group_weaknesses(const std::vector<Json>& records);

// The answers of the five meta routes that read sessions.
Json improve(const std::vector<SessionFigures>& sessions);
Json weaknesses(const std::vector<SessionFigures>& sessions);
Json edits(const std::vector<SessionFigures>& sessions);
Json ab_tests(std::size_t sessions_available);

}  // namespace tavri::server::meta
