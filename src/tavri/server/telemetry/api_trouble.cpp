/*
 * Turns model API failures into session findings. trouble_of_status maps an HTTP status to a
 * trouble kind, and status_in_text recovers a 400–599 status from an error message when the record
 * carries none. report_api_trouble first records the kind's name in the session's reported set,
 * then adds one resource_exhaustion detection whose text description builds from the TroubleFacts,
 * so a second report of the same kind in one session changes nothing.
 */
#include "tavri/server/telemetry/api_trouble.h"

#include <fmt/format.h>

#include "tavri/server/ingest/server_rules.h"
#include "tavri/server/store/store.h"

namespace tavri::server::telemetry {

// These names are also the keys report_api_trouble stores in the reported set, so changing one
// changes how a kind is deduplicated.
const char* to_string(ApiTrouble kind) {
    switch (kind) {
        case ApiTrouble::RateLimit: return "rate_limit";
        case ApiTrouble::Overload: return "overload";
        case ApiTrouble::RetriesExhausted: return "retries_exhausted";
    }
    // Reached only for a value outside the three enumerators.
    return "rate_limit";
}

// Only 429 and 529 count as trouble; any other status, 500 included, yields nothing.
std::optional<ApiTrouble> trouble_of_status(std::uint64_t status) {
    if (status == 429) return ApiTrouble::RateLimit;
    if (status == 529) return ApiTrouble::Overload;
    return std::nullopt;
}

std::optional<std::uint64_t> status_in_text(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Looks for the first run of exactly three digits whose value is 400–599. In "Error 4290" the
    // run "429" is skipped because a digit follows, and "290" because a digit precedes. In "got
    // 200 then 503" the 200 is passed over and 503 is returned.
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (!digit(text[i]) || !digit(text[i + 1]) || !digit(text[i + 2])) continue;
        if ((i > 0 && digit(text[i - 1])) || (i + 3 < text.size() && digit(text[i + 3]))) continue;
        const std::uint64_t n = static_cast<std::uint64_t>((text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0'));
        if (n >= 400 && n <= 599) return n;
    }
    return std::nullopt;
}

namespace {

// Empty when the attempt is unknown, so the sentence reads "answered 429." with nothing in
// between.
std::string attempt_note(const TroubleFacts& f) { return f.attempt ? fmt::format(" (attempt {})", *f.attempt) : ""; }

std::string description(ApiTrouble kind, const TroubleFacts& f) {
    switch (kind) {
        case ApiTrouble::RateLimit:
            return fmt::format(
                "Model API rate limit: a request was answered 429{}. The agent waits and retries on its own — it is "
                "not stalled.",
                attempt_note(f));
        case ApiTrouble::Overload:
            return fmt::format(
                "Model API overloaded: a request was answered 529{}. The agent waits and retries on its own — it is "
                "not stalled.",
                attempt_note(f));
        case ApiTrouble::RetriesExhausted: {
            // A known status wins over the message. An empty message with no status becomes "no
            // status" below.
            std::string cause = f.status_code ? fmt::format("status {}", *f.status_code) : f.message;
            std::string spent = f.total_retry_ms ? fmt::format(" over {:.0f}s", *f.total_retry_ms / 1000.0) : "";
            // With attempt 10, total_retry_ms 45000 and status 529, this reads "retries exhausted
            // after 10 attempts over 45s: the request failed (status 529)". With no attempt, only
            // " over 45s" remains.
            std::string tries = f.attempt ? fmt::format(" after {} attempts{}", *f.attempt, spent) : spent;
            return fmt::format("Model API retries exhausted{}: the request failed ({}) and the agent's turn ended on "
                               "an API error.",
                               tries, cause.empty() ? "no status" : cause);
        }
    }
    return {};
}

}  // namespace

bool report_api_trouble(SessionState& s, ApiTrouble kind, const TroubleFacts& facts) {
    // The insert fails when this kind's name is already in the set, which makes a repeat report a
    // no-op that returns false.
    if (!s.telemetry.reported.insert(to_string(kind)).second) return false;
    const bool final_failure = kind == ApiTrouble::RetriesExhausted;
    // A final failure is raised as an Error and a retried one as a Warning. The detection list is
    // capped at kMaxFindings by push_bounded.
    push_bounded(s.detections,
                 ingest::detection_json("resource_exhaustion", final_failure ? "Error" : "Warning", 1.0,
                                        description(kind, facts)),
                 kMaxFindings);
    s.detected_categories.insert("resource_exhaustion");
    return true;
}

}  // namespace tavri::server::telemetry
