/*
 * Converts a remediation mode to its lowercase word and back; parsing accepts only the three exact
 * words and gives no value for anything else.
 */
#include "tavri/server/app/remediation_mode.h"

namespace tavri::server {

const char* to_string(RemediationMode m) {
    switch (m) {
        case RemediationMode::Observe: return "observe";
        case RemediationMode::Advise: return "advise";
        case RemediationMode::Enforce: return "enforce";
    }
    // Reached only for a value outside the three enumerators, which falls back to observe.
    return "observe";
}

std::optional<RemediationMode> parse_remediation_mode(std::string_view word) {
    if (word == "observe") return RemediationMode::Observe;
    if (word == "advise") return RemediationMode::Advise;
    if (word == "enforce") return RemediationMode::Enforce;
    return std::nullopt;
}

}  // namespace tavri::server
