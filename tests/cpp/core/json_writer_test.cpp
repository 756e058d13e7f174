// append_json against the library's own compact form, byte for byte: every
// kind of value, texts that need escapes or are not UTF-8, floats of every
// magnitude, and every recorded hook input, transcript line and scenario
// file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tavri/core/json_writer.h"
#include "recorded_json.h"

using namespace tavri;
namespace fs = std::filesystem;

namespace {

std::string library_form(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string ours(const Json& v) {
    std::string out = "prefix:";  // appended, never replaced
    append_json(out, v);
    return out.substr(7);
}

}  // namespace

TEST(JsonWriter, EveryKindOfValueWritesAsTheLibraryWritesIt) {
    std::vector<Json> cases = {
        nullptr, true, false, 0, 1u, -1, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, 0.1, 1e16, 1e-5, 1.5e300, 5e-324, -2.5,
        123456.789, std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        "", "plain", "quote\" backslash\\ slash/", "\b\f\n\r\t", std::string("nul\0x", 5), "\x01\x1f\x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "bad \xC3", "bad \xFF end", "\xED\xA0\x80", "\xC0\xAF",
        Json::array(), Json::object(), Json::array({1, "a", nullptr, Json::object({{"k", 2.5}})}),
        Json::object({{"b", 1}, {"a", Json::array({true, "x\ny"})}, {"\xC3\xA9\n", "key escapes"}, {"bad\xFF", 0}}),
        Json::binary({1, 2, 3}),
    };
    // Each kind of byte that ends a plain run, at every offset of a word.
    for (const std::string& special : std::vector<std::string>{"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xFF", std::string(1, '\0')})
        for (std::size_t at = 0; at < 20; ++at) cases.emplace_back(std::string(at, 'a') + special + std::string(9, 'b'));
    for (const Json& v : cases) EXPECT_EQ(ours(v), library_form(v)) << library_form(v);
    Json discarded = Json::parse("{", nullptr, false);
    EXPECT_EQ(ours(discarded), library_form(discarded));
}

TEST(JsonWriter, FloatsOfEveryMagnitudeWriteAsTheLibraryWritesThem) {
    std::mt19937_64 rng(29);
    for (int i = 0; i < 20000; ++i) {
        const double x = std::bit_cast<double>(rng());
        EXPECT_EQ(ours(Json(x)), library_form(Json(x)));
    }
}

TEST(JsonWriter, RecordedInputsWriteAsTheLibraryWritesThem) {
    const std::size_t documents =
        tavri::testing::for_each_recorded_json([](const fs::path& path, const std::string& doc) {
            const Json v = Json::parse(doc);
            EXPECT_EQ(ours(v), library_form(v)) << path;
        });
    EXPECT_GT(documents, 500u);
}
