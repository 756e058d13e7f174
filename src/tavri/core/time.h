// UTC timestamps and their RFC 3339 text forms.
//
// A Timestamp is a UTC instant with nanosecond resolution. Records write it
// as RFC 3339 text ending in "Z" with 0, 3, 6 or 9 fraction digits (the
// fewest that show the value exactly); texts built by the server use the
// same form with the offset "+00:00". Parsing accepts any RFC 3339
// date-time with an offset and converts it to UTC.
//
// The nanosecond count is a signed 64-bit number, so a Timestamp spans
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z. Texts
// outside that span are refused by parse_rfc3339 (an event carrying one
// fails to read) instead of being wrapped into some other valid time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavri {

using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The current UTC wall-clock time (or the time a FixedClock holds on this
// thread).
Timestamp now_utc();

// While it lives, now_utc() on the constructing thread answers `t`: a
// request replayed from the server's journal runs at the time it was first
// received. Nests; restores the previous setting when destroyed.
class FixedClock {
public:
    explicit FixedClock(Timestamp t);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    std::optional<Timestamp> previous_;
};

enum class UtcSuffix { Z, PlusZero };

// RFC 3339 text in UTC, e.g. "2024-01-31T12:00:00.250Z".
std::string format_rfc3339(Timestamp t, UtcSuffix suffix = UtcSuffix::Z);

// ISO 8601 UTC with exactly three fraction digits: "2024-01-31T12:00:00.000Z".
std::string format_iso_millis(Timestamp t);

// Parses RFC 3339 ("T" or "t" or a blank between date and time, "Z", "z" or
// a numeric offset). Returns nothing for any malformed text and for an
// instant outside the span a Timestamp holds.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(Timestamp t);

}  // namespace tavri
