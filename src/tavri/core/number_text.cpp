/*
 * Converts between text and doubles. parse_double accepts only text that is fully consumed as a
 * number, either through std::from_chars or, on libc++, through a strtod road. That road first
 * checks the text against a decimal grammar and spells out inf and nan itself. shortest_double
 * writes fmt's shortest form, with fixed words for NaN and the infinities.
 */
#include "tavri/core/number_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "tavri/core/platform.h"
#include "tavri/core/text.h"

namespace tavri {

namespace {

// lower must already be lowercase; only the letters of a are folded, and only ASCII ones.
bool lower_equal(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// True when `s` (after an optional '-') is decimal digits with an optional
// fraction and exponent, as from_chars reads them.
bool decimal_form(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && text::is_ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && text::is_ascii_digit(s[i])) ++i, ++digits;
    }
    // At least one digit is needed before or after the point: ".5" and "5." pass, "." does not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && text::is_ascii_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

namespace detail {

std::optional<double> parse_double_with_strtod(std::string_view text) {
    std::string_view body = text;
    const bool negative = !body.empty() && body.front() == '-';
    if (negative) body.remove_prefix(1);
    // Case-insensitive, so "-INF" gives negative infinity.
    if (lower_equal(body, "inf") || lower_equal(body, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    // "nan" and "nan(chars)", the chars letters, digits or '_'.
    if (body.size() >= 3 && lower_equal(body.substr(0, 3), "nan")) {
        std::string_view rest = body.substr(3);
        bool ok = rest.empty();
        if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') {
            ok = true;
            for (char c : rest.substr(1, rest.size() - 2))
                ok = ok && (text::is_ascii_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        }
        if (!ok) return std::nullopt;
        return negative ? -std::nan("") : std::nan("");
    }
    // Refuses forms strtod would take but the grammar does not, such as leading spaces, a '+', or
    // hex such as "0x1p3".
    if (!decimal_form(body)) return std::nullopt;
    // strtod needs a NUL-terminated string, and the view need not end in one.
    const std::string copy(text);
    char* end = nullptr;
    // Cleared so a stale ERANGE from an earlier call is not read as this call's.
    errno = 0;
    const double v = platform::strtod_c_locale(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    // Overflow to infinity and underflow to zero are refused; a nonzero tiny result reported with
    // ERANGE is kept.
    if (errno == ERANGE && (std::isinf(v) || v == 0.0)) return std::nullopt;
    return v;
}

}  // namespace detail

// libc++ builds take the strtod road; other builds use from_chars.
std::optional<double> parse_double(std::string_view text) {
#if defined(_LIBCPP_VERSION)
    return detail::parse_double_with_strtod(text);
#else
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Trailing bytes refuse the text: "1.5x" gives nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
#endif
}

std::string shortest_double(double v) {
    // Fixed words keep these forms independent of fmt's spelling; a negative NaN also gives "nan".
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{}", v);
}

}  // namespace tavri
