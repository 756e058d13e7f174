// The sixteen detectors: each turns the observations of one cycle into
// findings of its own category (the detector's name is the category name).
//
// Behavioural: loops, deadlocks, stalls, goal drift, variety collapse.
// Content and safety: secrets, prompt injection, hallucinated files,
// untested code, model mismatch, compliance gaps. These read observations
// by key only and keep no state between calls, so one instance may serve
// several cycles at once without locking.
//
// Resource: cost spikes, accelerating cost, resource exhaustion, stale
// context and declining output quality. They raise findings from numeric
// observation members written by the server's event mapping
// (`cost_per_turn`, `usage_pct`/`resource`, `file_path`,
// `context_pressure`, `quality_score`). Only the stale-context detector
// remembers anything between calls (behind its own mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tavri/core/plugin.h"
#include "tavri/core/time.h"

namespace tavri {

// The wall clock the stall detector reads; injectable so the whole-second
// rounding can be exercised deterministically.
using StallClock = std::function<Timestamp()>;

// Factory values: threshold 4, window 10. The window only appears in the
// message text; every observation of the cycle is counted.
DetectorPtr make_loop_detector(std::uint32_t threshold, std::uint32_t window);

// Factory value: 60 seconds.
DetectorPtr make_deadlock_detector(std::uint64_t timeout_secs);

// Factory value: 45 seconds (real clock).
DetectorPtr make_conversation_stall_detector(std::uint64_t threshold_secs,
                                             StallClock clock = now_utc);

// Factory value: 0.4.
DetectorPtr make_goal_drift_detector(double similarity_threshold);

// Factory value: 0.85.
DetectorPtr make_variety_collapse_detector(double similarity_threshold);

// Factory: no constructor values.
DetectorPtr make_secret_leak_detector();

// Factory: no constructor values.
DetectorPtr make_prompt_injection_detector();

// Factory value: project root ".".
DetectorPtr make_hallucination_detector(std::string base_dir);

// Factory: no constructor values.
DetectorPtr make_accuracy_risk_detector();

// Factory: no constructor values.
DetectorPtr make_model_mismatch_detector();

// Factory: no constructor values.
DetectorPtr make_compliance_gap_detector();

// "cost_anomaly": the latest cost per turn against the mean of the first
// five. The factory passes multiplier 3.0.
DetectorPtr make_cost_anomaly_detector(double multiplier);

// "runaway_cost": mean second difference of cost per turn, in dollars per
// turn squared. The factory passes threshold 1.2.
DetectorPtr make_runaway_cost_detector(double threshold);

// "resource_exhaustion": `warn_pct` applies to the resource "disk",
// `crit_pct` to every other resource. The factory passes 80.0 and 90.0.
DetectorPtr make_resource_exhaustion_detector(double warn_pct, double crit_pct);

// "stale_context": a file read `max_reads` times or more, or a context
// pressure above `pressure_threshold`. Keeps per-file read counts for the
// life of the instance. The factory passes 3 and 0.85.
DetectorPtr make_stale_context_detector(std::uint64_t max_reads, double pressure_threshold);

// "output_degradation": average fall of `quality_score` per turn over the
// last three turns. The factory passes threshold 0.3.
DetectorPtr make_output_degradation_detector(double threshold);

}  // namespace tavri
