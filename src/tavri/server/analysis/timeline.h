// The event-by-event sections of the session analysis: the numbered event
// log, every tool call with its arguments, every user prompt with what
// followed it, and the hook-by-hook trace.
//
// Events are numbered from 1 in stored order (seq = position + 1); a
// section that leaves an event out keeps the numbering, so seq values can
// have gaps. Long texts are cut on character boundaries.
#pragma once

#include <string>

#include "tavri/core/events.h"
#include "tavri/core/json.h"
#include "tavri/server/store/store.h"

namespace tavri::server::analysis {

Json event_log(const SessionRecord& s);
Json tool_instances(const SessionRecord& s);
Json prompt_instances(const SessionRecord& s);
Json hook_trace(const SessionRecord& s);

// The hook name an event is shown under when no recorded name exists.
std::string derived_hook_name(const AgentEvent& e);
// The fixed description of a hook group ("Hook event" for unknown names).
const char* hook_description(std::string_view hook);

}  // namespace tavri::server::analysis
