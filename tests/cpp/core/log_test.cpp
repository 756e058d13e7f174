// Log records stay one line of bounded length whatever they carry.
#include <gtest/gtest.h>

#include <string>

#include "tavri/core/log.h"

using namespace tavri;

TEST(LogLines, ControlCharactersAreEscapedAndTextKept) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text, é and 😀", "plain text, é and 😀"},
        {"id\n2030-01-01 WARN forged", "id\\n2030-01-01 WARN forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
        {"next\u0085line", "next\\u0085line"},             // C1 NEL
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},          // line and paragraph separators
        {"\u202Eevil\u2066", "\\u202Eevil\\u2066"},        // bidirectional overrides
        {"bad \xff\xc3 bytes", "bad \\xFF\\xC3 bytes"},     // not UTF-8
        {"\xEF\xBF\xBD stays", "\xEF\xBF\xBD stays"},       // a real U+FFFD is text
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::printable(c.in), c.out) << c.in;
}

TEST(LogLines, LongTextIsCutWithHowMuchWasLeftOut) {
    EXPECT_EQ(log::printable(std::string(10, 'a'), 4), "aaaa...(6 more bytes)");
    EXPECT_EQ(log::printable("\n\n\n", 4), "\\n\\n...(1 more bytes)");
    const std::string mib(1 << 20, 'h');
    EXPECT_EQ(log::printable(mib).size(), log::kMaxLogMessage + std::string("...(1044480 more bytes)").size());
    // Values: cut on a character boundary, shorter ones untouched.
    EXPECT_EQ(log::value("short"), "short");
    EXPECT_EQ(log::value(std::string(300, 'x')), std::string(200, 'x') + "...(100 more bytes)");
    EXPECT_EQ(log::value("ééé", 3), "é...(4 more bytes)");
}
