/*
 * Runs one agent session: the agent's thread writes events into a channel that this thread drains
 * into the pipeline, and cycles send interventions back on a second channel. run_with_registry and
 * run_harness_session narrow run_session's SessionResult to a HarnessRunResult, and the latter
 * builds its registry from a preset with a default RunConfig.
 */
#include "tavri/engine/runner.h"

#include <thread>

#include "tavri/core/uuid.h"
#include "tavri/engine/factory.h"

namespace tavri {

HarnessRunResult SessionResult::into_harness_result() const {
    return {agent_id, stats.cycle_count, stats.detection_count, stats.intervention_count, success};
}

Result<SessionResult, TavriError> run_session(AgentAdapter& agent, const std::string& task,
                                              PluginRegistry registry, const RunConfig& config) {
    const std::string session_id = config.session_id ? *config.session_id : Uuid::v4().str();
    // The by-value registry is moved into a shared const pointer, so the pipeline only reads it
    // and the caller's argument is consumed.
    Pipeline pipeline(std::make_shared<const PluginRegistry>(std::move(registry)), config.dry_run);
    const std::string agent_id = agent.id();
    const std::uint8_t kind = agent.agent_type();

    EventChannel events(kEventChannelCapacity);
    InterventionChannel interventions(kInterventionChannelCapacity);

    pipeline.feed(ev::Started{agent_id, task, config.clock()});

    std::optional<Result<AgentOutcome, TavriError>> outcome;
    // The lambda captures by reference, so the join below must run before outcome or any captured
    // local is read or goes out of scope.
    std::thread agent_thread([&] {
        outcome.emplace(agent.run(task, events, interventions));
        events.close();  // the agent's end of the channel is dropped
    });

    std::uint32_t counted = 0, counted_at_last_cycle = 0;
    while (auto event = events.recv()) {
        pipeline.feed(*event);
        if (std::holds_alternative<ev::Completed>(*event) || std::holds_alternative<ev::Failed>(*event)) continue;
        ++counted;
        const bool tool_end = std::holds_alternative<ev::ToolCallEnd>(*event);
        // Example: events ThinkingStart, ToolCallEnd, MessageSent, OutputComplete, Completed give
        // counts 1, 2, 3, 4; cycles run at 2 (ToolCallEnd) and 3 (multiple of 3), and Completed
        // adds no count.
        if ((counted % 3 == 0 || tool_end) && counted > counted_at_last_cycle) {
            counted_at_last_cycle = counted;
            for (auto& i : pipeline.cycle(agent_id)) interventions.try_send(std::move(i));
        }
    }
    agent_thread.join();
    interventions.close();
    // The agent's error is returned as it is, and the statistics gathered so far are dropped with
    // the pipeline.
    if (!outcome->ok()) return make_err(outcome->error());

    pipeline.cycle(agent_id);  // final cycle; its interventions go nowhere

    const AgentOutcome& out = outcome->value();
    // event_count takes the counted value, so Completed and Failed events are left out of it.
    SessionResult result{session_id, agent_id, out.summary, out.output, out.success, pipeline.stats(), counted, kind};
    return result;
}

Result<HarnessRunResult, TavriError> run_with_registry(AgentAdapter& agent, const std::string& task,
                                                       PluginRegistry registry, const RunConfig& config) {
    auto r = run_session(agent, task, std::move(registry), config);
    if (!r) return make_err(r.error());
    return r->into_harness_result();
}

Result<HarnessRunResult, TavriError> run_harness_session(AgentAdapter& agent, const std::string& task,
                                                         Preset preset) {
    return run_with_registry(agent, task, build_registry_from_preset(preset), RunConfig{});
}

}  // namespace tavri
