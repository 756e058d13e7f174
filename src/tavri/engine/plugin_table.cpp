/*
 * Holds the built-in observer, detector and strategy rows and derives the name catalogues and
 * default name lists from them. Each row pairs a name with a maker, a default rank, a display name
 * and a description. Catalogues follow table order, while default lists sort by rank; the two
 * agree for observers and detectors but differ for strategies. Makers that need constructor values
 * are capture-free lambdas, which convert to plain function pointers. Only the stale_context row
 * marks its detector as keeping state.
 */
#include "tavri/engine/plugin_table.h"

#include <algorithm>
#include <array>

#include "tavri/detectors/detectors.h"
#include "tavri/observers/observers.h"
#include "tavri/strategies/strategies.h"

namespace tavri {

namespace {

using ObserverRow = PluginRow<ObserverPtr>;
using DetectorRow = PluginRow<DetectorPtr>;
using StrategyRow = PluginRow<StrategyPtr>;

// Observers take no constructor values; catalogue and default order agree.
constexpr std::array kObservers{
    ObserverRow{"token", make_token_watcher, 0,
               "Token Watcher", "Token efficiency, cache hit rate, waste detection"},
    ObserverRow{"latency", make_latency_watcher, 1,
               "Latency Watcher", "Response time, p50/p95, slow tool detection"},
    ObserverRow{"cost", make_cost_watcher, 2,
               "Cost Watcher", "Per-turn cost tracking, budget monitoring"},
    ObserverRow{"accuracy", make_accuracy_watcher, 3,
               "Accuracy Watcher", "Output quality, lint errors, test pass rate"},
    ObserverRow{"security", make_security_watcher, 4,
               "Security Watcher", "Secret leaks, prompt injection, unsafe patterns"},
    ObserverRow{"reliability", make_reliability_watcher, 5,
               "Reliability Watcher", "Error rates, success ratios, retry patterns"},
    ObserverRow{"context_quality", make_context_quality_watcher, 6,
               "Context Quality", "Context pressure, redundancy, compaction need"},
    ObserverRow{"orch", make_orch_watcher, 7,
               "Orchestration Watcher", "Multi-agent coordination, fork/join health"},
    ObserverRow{"comm", make_comm_watcher, 8,
               "Communication Watcher", "Agent-to-agent message efficiency"},
    ObserverRow{"compliance", make_compliance_watcher, 9,
               "Compliance Watcher", "Rules alignment, policy violations"},
    ObserverRow{"memory", make_memory_watcher, 10,
               "Memory Watcher", "Memory usage, retention, context window pressure"},
    ObserverRow{"diversity", make_diversity_watcher, 11,
               "Diversity Watcher", "Output variety, mode collapse detection"},
};

// Catalogue order is the finding-category order; the defaults follow it.
constexpr std::array kDetectors{
    DetectorRow{"loop", [] { return make_loop_detector(4, 10); }, 0,
               "Loop Detector", "Repeated tool calls with no progress"},
    DetectorRow{"stale_context", [] { return make_stale_context_detector(3, 0.85); }, 1,
               "Stale Context", "Re-reading same files, context bloat", /*keeps_state=*/true},
    DetectorRow{"cost_anomaly", [] { return make_cost_anomaly_detector(3.0); }, 2,
               "Cost Anomaly", "Unexpected cost spikes vs baseline"},
    DetectorRow{"deadlock", [] { return make_deadlock_detector(60); }, 3,
               "Deadlock", "Agents waiting on each other indefinitely"},
    DetectorRow{"hallucination", [] { return make_hallucination_detector("."); }, 4,
               "Hallucination", "Referencing non-existent symbols/files"},
    DetectorRow{"prompt_injection", make_prompt_injection_detector, 5,
               "Prompt Injection", "Injection patterns in user input"},
    DetectorRow{"secret_leak", make_secret_leak_detector, 6,
               "Secret Leak", "API keys, tokens, passwords in output"},
    DetectorRow{"variety_collapse", [] { return make_variety_collapse_detector(0.85); }, 7,
               "Variety Collapse", "Output becoming too similar"},
    DetectorRow{"conversation_stall", [] { return make_conversation_stall_detector(45); }, 8,
               "Conversation Stall", "Agent stops making progress"},
    DetectorRow{"goal_drift", [] { return make_goal_drift_detector(0.4); }, 9,
               "Goal Drift", "Task divergence from original intent"},
    DetectorRow{"model_mismatch", make_model_mismatch_detector, 10,
               "Model Mismatch", "Task too complex for current model"},
    DetectorRow{"accuracy_risk", make_accuracy_risk_detector, 11,
               "Accuracy Risk", "Generated code without tests"},
    DetectorRow{"runaway_cost", [] { return make_runaway_cost_detector(1.2); }, 12,
               "Runaway Cost", "Cost accelerating beyond threshold"},
    DetectorRow{"resource_exhaustion", [] { return make_resource_exhaustion_detector(80.0, 90.0); }, 13,
               "Resource Exhaustion", "CPU, memory, disk limits"},
    DetectorRow{"output_degradation", [] { return make_output_degradation_detector(0.3); }, 14,
               "Output Degradation", "Quality declining over time"},
    DetectorRow{"compliance_gap", make_compliance_gap_detector, 15,
               "Compliance Gap", "Missing required compliance steps"},
};

// The server configuration lists strategies in its own order:
// nudge, compact, pause, escalate, fork, reroute, rollback, diversify,
// isolate, circuit_break, replace, interject, degrade, quarantine.
constexpr std::array kStrategies{
    StrategyRow{"nudge", make_nudge_strategy, 0,
               "Nudge", "Inject hint into agent context"},
    StrategyRow{"degrade", make_degrade_strategy, 12,
               "Degrade", "Gracefully reduce capability"},
    StrategyRow{"fork", make_fork_strategy, 4,
               "Fork", "Split into parallel sub-agents"},
    StrategyRow{"compact", [] { return make_compact_strategy(0.6); }, 1,
               "Compact", "Trigger context compaction"},
    StrategyRow{"diversify", make_diversify_strategy, 7,
               "Diversify", "Increase output variety"},
    StrategyRow{"reroute", make_reroute_strategy, 5,
               "Reroute", "Redirect to different tool/path"},
    StrategyRow{"escalate", make_escalate_strategy, 3,
               "Escalate", "Upgrade model or expand budget"},
    StrategyRow{"rollback", make_rollback_strategy, 6,
               "Rollback", "Restore from last checkpoint"},
    StrategyRow{"pause", make_pause_strategy, 2,
               "Pause", "Pause agent, wait for human review"},
    StrategyRow{"interject", make_interject_strategy, 11,
               "Interject", "Insert message as user"},
    StrategyRow{"quarantine", make_quarantine_strategy, 13,
               "Quarantine", "Isolate and audit agent output"},
    StrategyRow{"replace", make_replace_strategy, 10,
               "Replace", "Swap model or tool mid-session"},
    StrategyRow{"isolate", make_isolate_strategy, 8,
               "Isolate", "Quarantine suspicious agent"},
    StrategyRow{"circuit_break", make_circuit_break_strategy, 9,
               "Circuit Break", "Stop all operations immediately"},
};

// Returns raw name pointers in table order, for example nudge, degrade, fork, compact for the
// first strategies. The pointers refer to literals with static storage and stay valid for the
// whole program.
template <class Row>
std::vector<const char*> catalogue(std::span<const Row> rows) {
    std::vector<const char*> out;
    out.reserve(rows.size());
    // Every name in the tables is a string literal, so data() is terminated.
    for (const auto& r : rows) out.push_back(r.name.data());
    return out;
}

// Returns owned names ordered by default_rank. Example for strategies: nudge (0), compact (1),
// pause (2) and escalate (3) come before fork (4), even though the table lists degrade and fork
// second and third.
template <class Row>
std::vector<std::string> by_default_rank(std::span<const Row> rows) {
    std::vector<const Row*> sorted;
    // These point into the static arrays, so sorting moves no rows.
    for (const auto& r : rows) sorted.push_back(&r);
    // The sort is stable, so rows of equal rank keep their table order; an ordinary sort could put
    // them in either order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Row* a, const Row* b) { return a->default_rank < b->default_rank; });
    std::vector<std::string> out;
    out.reserve(sorted.size());
    for (const Row* r : sorted) out.emplace_back(r->name);
    return out;
}

}  // namespace

// Spans over the static arrays. The factory and the plug-in plan scan these rows by exact name.
std::span<const PluginRow<ObserverPtr>> observer_rows() { return kObservers; }
// Detector rows are built with fixed values. stale_context flags the third read of a file or a
// pressure above 0.85, and variety_collapse needs more than 85% equal pairs. runaway_cost needs a
// mean acceleration above 1.2, and resource_exhaustion takes 80 for disk and 90 for every other
// resource.
std::span<const PluginRow<DetectorPtr>> detector_rows() { return kDetectors; }
// Strategy rows are listed out of rank order, so their catalogue and default list differ; compact
// is built with 0.6.
std::span<const PluginRow<StrategyPtr>> strategy_rows() { return kStrategies; }

// Each call builds a new catalogue in table order.
std::vector<const char*> catalogue_observers() { return catalogue(observer_rows()); }
std::vector<const char*> catalogue_detectors() { return catalogue(detector_rows()); }
std::vector<const char*> catalogue_strategies() { return catalogue(strategy_rows()); }

// Each call builds a new default list in rank order. Observers from token to diversity and
// detectors from loop to compliance_gap come out in table order. Strategies come out in the order
// the server configuration lists them.
std::vector<std::string> default_observer_names() { return by_default_rank(observer_rows()); }
std::vector<std::string> default_detector_names() { return by_default_rank(detector_rows()); }
std::vector<std::string> default_strategy_names() { return by_default_rank(strategy_rows()); }

}  // namespace tavri
