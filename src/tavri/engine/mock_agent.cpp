/*
 * Plays a fixed event script for a task and returns an outcome carrying the configured success
 * flag; it never fails.
 */
#include "tavri/engine/mock_agent.h"

namespace tavri {

Result<AgentOutcome, TavriError> MockAgent::run(const std::string& task, EventChannel& events,
                                                InterventionChannel&) {
    const std::uint32_t turns = effective_turns();
    // A failed send (channel closed) is ignored: the script goes on.
    events.send(ev::Started{id_, task, clock_()});
    // Each turn sends four events, so 3 turns give 2 + 12 = 14 events in all. clock_ is read once
    // per event, so each event carries its own stamp.
    for (std::uint32_t t = 0; t < turns; ++t) {
        const std::string n = std::to_string(t);
        events.send(ev::ThinkingStart{id_, clock_()});
        events.send(ev::ToolCallStart{id_, "mock_search", Json{{"query", "turn_" + n}}, clock_()});
        events.send(ev::ToolCallEnd{id_, "mock_search", ToolResult{"result_turn_" + n, false, 50, 100}, clock_()});
        events.send(ev::ThinkingEnd{id_, clock_()});
    }
    events.send(ev::Completed{id_, "Mock agent completed task: " + task, clock_()});
    return AgentOutcome{"Completed " + std::to_string(turns_) + " mock turns for: " + task,
                        "mock_output: " + std::to_string(turns_) + " turns", success_};
}

}  // namespace tavri
