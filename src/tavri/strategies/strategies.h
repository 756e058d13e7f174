// The remediation strategies: each answers a finding with one intervention
// or declines it.
//
// The registry consults strategies from the highest priority down and stops
// at the first answer, so the priorities below decide which remedy a finding
// gets; a strategy that answers everything shadows every strategy under it.
// All strategies are stateless (evaluate reads only the finding and the
// constructor value), so one instance can be shared freely across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavri/core/findings.h"
#include "tavri/core/plugin.h"

namespace tavri {

// Priorities, highest first: circuit_break 100, isolate 50, replace 45,
// quarantine 40, interject 35, pause 30, rollback 28, escalate 25,
// reroute 22, compact 20, diversify 20, fork 18, degrade 15, nudge 10.
// Each strategy's own file says which findings it answers.

StrategyPtr make_nudge_strategy();
// The factory passes target ratio 0.6.
StrategyPtr make_compact_strategy(double target_ratio);
StrategyPtr make_pause_strategy();
StrategyPtr make_escalate_strategy();
StrategyPtr make_replace_strategy();
StrategyPtr make_reroute_strategy();
StrategyPtr make_rollback_strategy();
StrategyPtr make_diversify_strategy();
StrategyPtr make_fork_strategy();
StrategyPtr make_interject_strategy();
StrategyPtr make_isolate_strategy();
StrategyPtr make_quarantine_strategy();
StrategyPtr make_degrade_strategy();
StrategyPtr make_circuit_break_strategy();

}  // namespace tavri
