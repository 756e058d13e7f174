// read_json against the library's own parser: the same value (number kinds
// included) or the same refusal, for edge cases, every recorded hook input,
// transcript line and scenario file, and every cut and one-byte change of a
// sample that holds each kind of value.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tavri/core/json_reader.h"
#include "../../../fuzz/json_compare.h"
#include "recorded_json.h"

using namespace tavri;
namespace fs = std::filesystem;

namespace {

// The same value, member order and number kinds, or where they part.
::testing::AssertionResult same(const Json& a, const Json& b) {
    // json_difference gives a description when the two values differ and nothing when they agree;
    // that description becomes the failure message.
    if (auto d = fuzz::json_difference(a, b)) return ::testing::AssertionFailure() << *d;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult reads_as_library(std::string_view text) {
    const Json ours = read_json(text);
    // With no callback and exceptions off, the library marks bad input as a discarded value
    // instead of throwing, and read_json must report a refusal the same way.
    const Json theirs = Json::parse(text, nullptr, false);
    if (ours.is_discarded() != theirs.is_discarded())
        return ::testing::AssertionFailure() << "refusal differs for: " << text;
    // When both refuse there is no value to compare, so agreeing on the refusal is a pass.
    if (ours.is_discarded()) return ::testing::AssertionSuccess();
    auto r = same(ours, theirs);
    // Adds the input text so that one failure among hundreds of generated inputs can be traced.
    if (!r) r << " in: " << text;
    return r;
}

}  // namespace

TEST(JsonReader, EdgeCasesReadAsTheLibraryReadsThem) {
    // Covers number kinds at the signed and unsigned 64-bit limits, overflowing exponents, lone
    // and broken surrogates, overlong and invalid UTF-8, trailing garbage, a byte-order mark, an
    // embedded NUL and 600 levels of nesting; for each, read_json must match the library whichever
    // way the library goes.
    const std::vector<std::string> cases = {
        // numbers and their kinds
        "0", "-0", "1", "-1", "0.0", "-0.0", "1e5", "1E+5", "1e-5", "2.5e-3", "123456789012345678",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "99999999999999999999999", "1.7976931348623157e308", "1e309", "-1e309", "5e-324", "1e-400", "0.1",
        "3.141592653589793238462643383279", "01", "-", "1.", ".5", "+1", "1e", "1e+", "0x10", "-01", "1.5e3.2",
        "[1,-2,3.5,18446744073709551616]",
        // strings: escapes, surrogates, control characters, UTF-8
        R"("")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0041\u00e9\u20AC\uD83D\uDE00")", R"("\u0000x")",
        R"("\uD83D")", R"("\uDE00")", R"("\uD83Dx")", R"("\uD83D\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")",
        "\"tab\there\"", "\"nl\nhere\"", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE0\x80\xAF\"", "\"\xC3\"", "\"\xFF\"", "\"\x80\"",
        "\"unterminated",
        // structure
        "{}", "[]", " { } ", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":[true,false,null]}", "[1,]", "{\"a\":1,}",
        "{\"a\" 1}", "{a:1}", "[1 2]", "{\"a\":{\"b\":{\"c\":[[]]}}}", "[1]x", "[1] ", "\t\r\n[1]\n", "",
        "   ", "tru", "nulls", "true false", "\xEF\xBB\xBF{\"bom\":1}", std::string("{\"a\":1}\0", 8), "[\"a\"]]",
        std::string(600, '[') + std::string(600, ']'),
    };
    for (const std::string& text : cases) EXPECT_TRUE(reads_as_library(text));
}

TEST(JsonReader, RecordedInputsTakeTheFastRoadAndReadTheSame) {
    const std::size_t documents =
        tavri::testing::for_each_recorded_json([](const fs::path& path, const std::string& doc) {
            Json fast;
            // Every recorded document must take the fast path, so a change that makes it give up
            // on real inputs fails here even if read_json would still read them correctly.
            ASSERT_TRUE(detail::read_json_fast(doc, fast)) << path;
            EXPECT_TRUE(same(fast, Json::parse(doc))) << path;
        });
    // A floor on the count keeps the test from passing with nothing checked if the recorded files
    // are not found.
    EXPECT_GT(documents, 500u);
}

TEST(JsonReader, EveryCutAndOneByteChangeReadsAsTheLibraryReadsIt) {
    const std::string sample =
        "{\"a\":[1,-2,3.25e-2,true,false,null],\"s\":\"x\\n\\u00e9\\uD83D\\uDE00 \xC3\xA9\",\"o\":{\"k\":\"v\"},"
        "\"n\":-0,\"big\":18446744073709551616,\"run\":\"abcdefghijklmnopqrstuvwxyz0123456789\"}";
    ASSERT_TRUE(reads_as_library(sample));
    // Every prefix, from empty up to one byte short of the whole, must be read or refused exactly
    // as the library does.
    for (std::size_t cut = 0; cut < sample.size(); ++cut) EXPECT_TRUE(reads_as_library(sample.substr(0, cut)));
    // The explicit length 21 keeps the trailing NUL byte in the list; the literal alone would end
    // before it.
    const std::string replacements = std::string("\"\\{}[],:0-.eE+u \x01\x80\xC3\xFF\0", 21);
    // Each position takes each replacement byte: quotes, escapes, brackets, separators, number
    // characters, a control byte and bytes that break UTF-8, giving sample size times 21
    // comparisons.
    for (std::size_t at = 0; at < sample.size(); ++at) {
        for (char r : replacements) {
            std::string changed = sample;
            changed[at] = r;
            EXPECT_TRUE(reads_as_library(changed));
        }
    }
}
