// JSON text into a Json value, in one pass over the text.
//
// read_json(text) gives exactly what Json::parse(text, nullptr, false)
// gives: the same value, member for member and of the same number kinds
// (a non-negative integer is unsigned, a negative one signed, one out of
// 64-bit range or with a fraction or exponent a float; a repeated key keeps
// its last value), and a discarded value for text that is not JSON. It is
// faster because it reads text runs and numbers straight into the value
// instead of character by character through a token buffer.
//
// The fast road takes the common shape (RFC 8259 JSON, UTF-8 checked as
// the library checks it, nesting up to kMaxReadDepth); for anything else
// (invalid text, a byte order mark, numbers that underflow, deeper
// nesting) it hands the whole text to Json::parse, so what is refused and
// every corner case stay the library's.
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "tavri/core/json.h"

namespace tavri {

inline constexpr std::size_t kMaxReadDepth = 512;

Json read_json(std::string_view text);

namespace detail {
// The fast road alone: false when it leaves the text to the library (then
// `out` is unspecified). For tests.
bool read_json_fast(std::string_view text, Json& out);
}  // namespace detail

}  // namespace tavri
