// The field list of every AgentEvent variant, for code that walks events
// member by member (the JSON writer and reader, the debug text, the session
// file reader of the server).
//
// visit_event_fields(e, f) calls f(name, field) for each field of the
// variant `e` in declaration order, ending with "timestamp"; the names are
// the JSON member names. A variant added to AgentEvent without a line here
// fails to compile. Header-only, no state.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavri/core/events.h"

namespace tavri {

template <class E, class F>
void visit_event_fields(E& e, F&& f) {
    using T = std::remove_const_t<E>;
    if constexpr (std::is_same_v<T, ev::Started>) {
        f("agent_id", e.agent_id), f("task", e.task);
    } else if constexpr (std::is_same_v<T, ev::Completed>) {
        f("agent_id", e.agent_id), f("summary", e.summary);
    } else if constexpr (std::is_same_v<T, ev::Failed>) {
        f("agent_id", e.agent_id), f("error", e.error);
    } else if constexpr (std::is_same_v<T, ev::Forked>) {
        f("parent_id", e.parent_id), f("child_id", e.child_id), f("task", e.task);
    } else if constexpr (std::is_same_v<T, ev::ThinkingStart> || std::is_same_v<T, ev::ThinkingEnd>) {
        f("agent_id", e.agent_id);
    } else if constexpr (std::is_same_v<T, ev::ThinkingDelta> || std::is_same_v<T, ev::OutputDelta>) {
        f("agent_id", e.agent_id), f("text", e.text);
    } else if constexpr (std::is_same_v<T, ev::ToolCallStart>) {
        f("agent_id", e.agent_id), f("tool", e.tool), f("args", e.args);
    } else if constexpr (std::is_same_v<T, ev::ToolCallEnd>) {
        f("agent_id", e.agent_id), f("tool", e.tool), f("result", e.result);
    } else if constexpr (std::is_same_v<T, ev::ToolCallCached>) {
        f("agent_id", e.agent_id), f("tool", e.tool);
    } else if constexpr (std::is_same_v<T, ev::MessageSent> || std::is_same_v<T, ev::MessageReceived>) {
        f("from", e.from), f("to", e.to), f("content", e.content);
    } else if constexpr (std::is_same_v<T, ev::TokenUsage>) {
        f("agent_id", e.agent_id), f("input", e.input), f("output", e.output), f("cache_read", e.cache_read),
            f("cache_write", e.cache_write), f("model", e.model);
    } else if constexpr (std::is_same_v<T, ev::ContextPressure>) {
        f("agent_id", e.agent_id), f("current_ratio", e.current_ratio), f("trend", e.trend);
    } else if constexpr (std::is_same_v<T, ev::StateTransition>) {
        f("agent_id", e.agent_id), f("from", e.from), f("to", e.to), f("condition", e.condition);
    } else if constexpr (std::is_same_v<T, ev::OutputComplete>) {
        f("agent_id", e.agent_id), f("content", e.content);
    } else {
        static_assert(sizeof(T) == 0, "unhandled event variant");
    }
    f("timestamp", e.timestamp);
}

// A default-valued event of the variant with this index (< 17).
template <std::size_t I = 0>
AgentEvent event_with_index(std::size_t index) {
    if constexpr (I + 1 < std::variant_size_v<AgentEvent>) {
        if (index != I) return event_with_index<I + 1>(index);
    }
    return AgentEvent{std::in_place_index<I>};
}

}  // namespace tavri
