/*
 * Checks that the library's reading and writing of doubles agree with std::from_chars and
 * std::to_chars. from_chars_double is the reference reader, to_chars_float_text rebuilds the
 * expected debug float text from std::to_chars, and same treats two empty results, any two NaNs,
 * or identical bit patterns as equal. Random bit patterns, a fixed list of awkward inputs and a
 * decimal-comma locale are run through both parse_double and detail::parse_double_with_strtod.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "tavri/core/debug_text.h"
#include "tavri/core/number_text.h"

using namespace tavri;

namespace {

// What std::from_chars makes of `text` (the behaviour parse_double keeps).
std::optional<double> from_chars_double(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only a full match counts: from_chars does not skip the space in " 1", stops before the space
    // in "1 ", and reports a range error for "1e400", so all three give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The debug text's float form as std::to_chars writes it.
std::string to_chars_float_text(double v) {
    char buf[64];
    const double mag = std::fabs(v);
    // Zero and magnitudes in [1e-4, 1e16) use fixed notation; with no precision to_chars writes
    // the shortest round-trip digits, so 3.0 comes out as "3" and then gains ".0".
    if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Scientific output has a signed exponent of at least two digits; it is rewritten without a
    // plus sign and without leading zeros, so "1.5e-07" becomes "1.5e-7" and "1e+20" becomes
    // "1e20".
    auto e = s.find('e');
    std::string exp = s.substr(e + 1);
    const bool neg = exp[0] == '-';
    exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
}

bool same(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // NaNs match whatever their sign or payload; all other values are compared bit for bit, so 0.0
    // and -0.0 differ.
    if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
    return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

}  // namespace

// Every finite double (random bit patterns, fixed seed) is written in its
// shortest form, read back to the same bits by both parsing paths, and
// written exactly as the earlier to_chars-based code wrote it.
TEST(NumberText, DoublesRoundTripAsBefore) {
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < 20000; ++i) {
        // Random 64-bit patterns reach subnormals and extreme exponents, and the fixed seed makes
        // every run see the same values.
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        const std::string text = shortest_double(v);
        ASSERT_TRUE(same(parse_double(text), v)) << text;
        ASSERT_TRUE(same(detail::parse_double_with_strtod(text), v)) << text;
        ASSERT_EQ(debug::float_text(v), to_chars_float_text(v)) << text;
    }
}

TEST(NumberText, ParsingAcceptsWhatFromCharsAccepts) {
    const char* cases[] = {"0",     "-0",    "1.5",   ".5",    "5.",     "1e3",   "1E-3",   "1e+3", "-2.5e-7",
                           "+1",    " 1",    "1 ",    "0x10",  "1e",     "1e+",   "",       "-",    ".",
                           "inf",   "-inf",  "INF",   "infinity", "nan", "NaN",   "nan(1)", "nan()", "nan(a-b)", "nanx", "1e400", "1,5",
                           "00012", "1.2.3", "e5",    "4.9e-324", "1.7976931348623157e308", "0.30000000000000004"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(same(parse_double(c), from_chars_double(c)));
        EXPECT_TRUE(same(detail::parse_double_with_strtod(c), from_chars_double(c)));
    }
}

// A program that chose a locale with a decimal comma reads the same numbers.
TEST(NumberText, ParsingIgnoresTheProcessLocale) {
    // The string setlocale returns can be overwritten by the next call, so it is copied before any
    // switch.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    bool switched = false;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name) != nullptr && std::string(name) != "C.UTF-8") {
            switched = true;
            break;
        }
    EXPECT_TRUE(same(detail::parse_double_with_strtod("2.5"), 2.5));
    EXPECT_FALSE(detail::parse_double_with_strtod("2,5").has_value());
    // The locale is restored before GTEST_SKIP, which returns from the test, so later tests see
    // the original setting.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
}
