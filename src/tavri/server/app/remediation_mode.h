// How far the server answers an agent's hook calls with the interventions
// its pipeline chooses.
//
//   observe  nothing goes back to the agent (the default; hook answers stay
//            empty, exactly as when the server only watches);
//   advise   advisory interventions reach the agent as additional context
//            of the hook answer;
//   enforce  advise, and blocking interventions deny the session's tool
//            calls until the session is resumed or a cool-down passes.
//
// The harness configuration's dry-run flag forces observe whatever the mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavri::server {

enum class RemediationMode : std::uint8_t { Observe, Advise, Enforce };

// "observe", "advise", "enforce".
const char* to_string(RemediationMode m);
// Exactly one of the three words (lower case); nothing for anything else.
std::optional<RemediationMode> parse_remediation_mode(std::string_view word);

}  // namespace tavri::server
