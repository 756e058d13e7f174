// The run of bytes JSON text carries as they are: printable ASCII but the
// quote and the backslash. Shared by the reader and the writer of JSON text
// (json_reader.h, json_writer.h), which copy such runs whole.
#pragma once

#include <array>
#include <cstddef>

namespace tavri::json_text {

inline constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// The first byte at or after `p` (before `end`) that is not plain: a
// control character, '"', '\\' or a byte of multi-byte UTF-8; `end` when
// there is none. (A table lookup per byte: most runs are short, and
// reading eight bytes at a time measured slower.)
inline const char* plain_run_end(const char* p, const char* end) {
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

}  // namespace tavri::json_text
