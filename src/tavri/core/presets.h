// Presets: named bundles of observers, detectors and strategies, one per
// agent framework or coding assistant, plus "solo" and "custom".
//
// The one table of presets: each row holds the canonical name, the three
// plug-in lists, the aliases (which are also the ingest agent classes that
// name it) and its place in the agents' status list. parse_preset is total:
// names are compared after full Unicode lower-casing against the canonical
// names and their aliases; anything else means solo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavri {

enum class Preset : std::uint8_t {
    Solo, LangGraph, CrewAi, AutoGen, LangChain, OpenAiSwarm, SemanticKernel, Haystack, Dspy,
    LlamaIndex, TaskWeaver, Agno, AtomicAgents, BeeAgent, PydanticAi, ClaudeCode, Aider, Cline,
    Continue, VercelAi, Copilot, Cursor, Windsurf, Devin, AmazonQ, ReplitAgent, PearAi, BoltNew,
    Lovable, V0, Custom,
};

inline constexpr std::size_t kPresetCount = 31;

// Canonical name ("claude-code", ...).
const char* preset_name(Preset p);
// All presets in enumeration order.
std::vector<Preset> all_presets();

std::vector<const char*> preset_observers(Preset p);
std::vector<const char*> preset_detectors(Preset p);
std::vector<const char*> preset_strategies(Preset p);

Preset parse_preset(std::string_view name);

// The agent type a session of an ingest agent class gets ("Claude" ->
// "claude-code"): the preset it names by name or alias, or an agent the
// routes know that has no preset ("antigravity", judged as solo); anything
// else, and "solo" and "custom", give "solo".
std::string agent_type_for_class(std::string_view agent_class);

// The agent types the agents' status lists even before a session of theirs
// arrived, in the list's order.
std::vector<std::string> listed_agent_types();

}  // namespace tavri
