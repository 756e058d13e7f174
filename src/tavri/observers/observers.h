// The twelve watchers: each turns events into observations along one
// health dimension.
//
// Economy: "token" (token use and caching), "cost" (money spent, priced
// from token counts), "latency" (tool-call duration percentiles).
// Quality and safety: "accuracy" (test and lint outcomes), "security"
// (secrets, injection phrases, dangerous commands; stateless),
// "reliability" (error rate), "compliance" (personal-data markers).
// Session shape and context: "orch" (agents alive and spawned), "comm"
// (messages and senders), "memory" (retrievals, hits, stores),
// "context_quality" (files read more than once), "diversity" (distinct
// final outputs).
//
// Each watcher keeps its running state for the life of the instance and
// never resets it. Instances are shared between threads: every counter,
// total, set and map sits behind its own mutex, and no method holds two of
// them at once, so a rate built from two counters is consistent per counter
// only. Every constructor here takes no values.
#pragma once

#include "tavri/core/plugin.h"

namespace tavri {

ObserverPtr make_token_watcher();
ObserverPtr make_cost_watcher();
ObserverPtr make_latency_watcher();
ObserverPtr make_accuracy_watcher();
ObserverPtr make_security_watcher();
ObserverPtr make_reliability_watcher();
ObserverPtr make_compliance_watcher();
ObserverPtr make_orch_watcher();
ObserverPtr make_comm_watcher();
ObserverPtr make_memory_watcher();
ObserverPtr make_context_quality_watcher();
ObserverPtr make_diversity_watcher();

}  // namespace tavri
