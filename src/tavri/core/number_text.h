// Doubles to and from text, the same on every standard library.
//
// parse_double(text): the whole of `text` as a double, with the grammar and
// the results of std::from_chars (general format): an optional '-', digits
// with an optional fraction and exponent, "inf", "infinity", "nan"; no '+',
// no spaces, no hexadecimal; correctly rounded; nullopt for anything else
// and for values out of range. Where the standard library has no
// from_chars for doubles (libc++ before LLVM 20, older macOS), strtod under
// the C locale does the conversion after the grammar check, so a program
// that set another locale (a decimal comma) reads the same numbers.
//
// shortest_double(v): the shortest text that parses back to exactly `v`
// (fmt's round-trip formatting), plain decimal when the decimal exponent is
// within [-4, 16), exponent form ("1e-05", "2.5e+16") otherwise; "nan",
// "inf", "-inf" for the special values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavri {

std::optional<double> parse_double(std::string_view text);
std::string shortest_double(double v);

namespace detail {
// The strtod path of parse_double, whatever the library; for tests.
std::optional<double> parse_double_with_strtod(std::string_view text);
}  // namespace detail

}  // namespace tavri
