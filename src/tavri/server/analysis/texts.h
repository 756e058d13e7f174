// The one-line texts of the session analysis: durations, tool-call
// descriptions, observation summaries, the stop analysis and the health
// verdict.
//
// Every byte cut here moves back to a character boundary, so a cut never
// splits a multi-byte UTF-8 character and every text stays valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/health.h"
#include "tavri/core/json.h"
#include "tavri/server/store/store.h"

namespace tavri::server::analysis {

// `s` when it is at most `max_bytes` long; else its longest prefix of at
// most `max_bytes` bytes ending on a character boundary, followed by "...".
std::string cut_with_ellipsis(std::string_view s, std::size_t max_bytes);

// Bytes of any one text in an analysis answer. A stored prompt, tool input
// or error may be far longer (up to the stored bound); the analysis shows an
// excerpt, so its answer stays a few megabytes at the most whatever the
// session holds.
inline constexpr std::size_t kMaxAnswerTextBytes = 2000;

// `text` when within kMaxAnswerTextBytes, else its longest prefix within
// them ending on a character boundary followed by " [... N more bytes]".
std::string answer_excerpt(std::string_view text);
// `value` when its JSON text is within kMaxAnswerTextBytes, else that text
// as an answer_excerpt (a large tool input is shown as the start of its
// JSON text rather than in full).
Json answer_value(const Json& value);
// Every text in `answer` (at any depth) cut to an answer_excerpt.
void cut_answer_texts(Json& answer);

// A ratio as a whole percentage, truncated toward zero (0.876 gives 87);
// clamped so an absurd stored ratio cannot overflow, 0 when not finite.
std::int64_t truncated_pct(double ratio);

// "42s", "2m 5s", "2h 3m" (negative values read as seconds: "-5s").
std::string format_duration(std::int64_t seconds);

// One-line description of a tool call from its arguments.
std::string format_tool_detail(std::string_view tool, const Json& args);
// One-line description of a tool call whose start was not seen, from the
// first line of its result.
std::string extract_args_from_result(std::string_view tool, std::string_view result);
// The first line of `text` without its "\n" or "\r\n".
std::string_view first_line(std::string_view text);

// One line summarising an observation by its `dimension`.
std::string describe_observation(const Json& observation);

// "Pending" ... "Cancelled".
const char* capitalised_status(SessionStatus s);
std::string stop_analysis(SessionStatus status, const std::optional<std::string>& stop_reason);
std::string health_verdict(const std::optional<HealthScore>& score);

}  // namespace tavri::server::analysis
