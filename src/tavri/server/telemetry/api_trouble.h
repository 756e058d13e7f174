// API trouble as findings: a rate limit (429), an overload (529) and
// retries exhausted.
//
// Category "resource_exhaustion": the model API's rate or capacity is a
// resource outside the agent that has run out for the moment. None of the
// agent's own categories fits (it is not looping or stalling: it waits on
// the API and retries on its own), so no strategy answers these findings
// and nothing is sent to the agent; they tell the user why the session
// slowed down or stopped. Each kind is raised once per session.
//
// Pure rules over a session record; the caller holds the store's write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server {
struct SessionState;
}

namespace tavri::server::telemetry {

enum class ApiTrouble { RateLimit, Overload, RetriesExhausted };
const char* to_string(ApiTrouble kind);  // "rate_limit", "overload", "retries_exhausted"

// The trouble an HTTP status of a failed request is, if any.
std::optional<ApiTrouble> trouble_of_status(std::uint64_t status);

// An HTTP error status (400 to 599) written in a message such as
// "Repeated 529 Overloaded errors", when the record does not carry one.
std::optional<std::uint64_t> status_in_text(std::string_view text);

struct TroubleFacts {
    std::optional<std::uint64_t> status_code, attempt;
    std::optional<std::uint64_t> total_retry_ms;  // retries exhausted: time spent retrying
    std::string message;
};

// Adds the finding of `kind` to the session's detections unless this kind
// was reported already; true when it was added.
bool report_api_trouble(SessionState& s, ApiTrouble kind, const TroubleFacts& facts);

}  // namespace tavri::server::telemetry
