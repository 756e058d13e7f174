/*
 * Writes a Json value as compact text by walking it recursively, matching the library's dump
 * output byte for byte. Strings and keys go through append_text, which copies plain runs whole and
 * escapes the rest. When a string holds malformed UTF-8, append_text rolls back and the library's
 * own dump writes that string, so the replacement of bad bytes is the library's. Literals, numbers
 * and containers are written directly.
 */
#include "tavri/core/json_writer.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "tavri/core/json_text.h"
#include "tavri/core/text.h"

namespace tavri {

namespace {

// The quoted, escaped text; false (and `out` as it was) when `s` is not
// well-formed UTF-8.
bool append_text(std::string& out, std::string_view s) {
    // Remembered so a failure can drop the opening quote and everything copied after it.
    const std::size_t start = out.size();
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t run = i;
        i = static_cast<std::size_t>(json_text::plain_run_end(s.data() + i, s.data() + s.size()) - s.data());
        out.append(s.data() + run, i - run);
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        // Multi-byte UTF-8 is copied unescaped once its sequence is checked; 0x7F is plain and
        // never reaches this branch.
        if (c >= 0x80) {
            const std::size_t n = text::utf8_sequence_length(s, i);
            if (n == 0) {
                out.resize(start);
                return false;
            }
            out.append(s.data() + i, n);
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        ++i;
    }
    out += '"';
    return true;
}

void append_library_form(std::string& out, const Json& v) {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Int>
void append_integer(std::string& out, Int n) {
    // 24 bytes hold the longest 64-bit value: 20 digits for 2^64-1, or a sign and 19 digits for
    // int64 min.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    // Only a malformed string takes the library form, which encodes that whole string again.
    if (!append_text(out, text)) append_library_form(out, Json(text));
}

void append_json(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
        case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); return;
        case Json::value_t::number_float: {
            const double x = v.get<double>();
            // The library's digit routine takes only finite values, and dump writes null for the
            // rest, so this branch does too.
            if (!std::isfinite(x)) {
                out += "null";
                return;
            }
            char buf[64];
            // Uses the library's own shortest round-trip routine, so the digits match dump,
            // including the ".0" it adds to integral values such as 2.0.
            char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, end);
            return;
        }
        case Json::value_t::string: append_json_text(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : v.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // Members come out in the object's own order, which for Json is sorted by key.
            for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_text(out, key);
                out += ':';
                append_json(out, member);
            }
            out += '}';
            return;
        }
        default: append_library_form(out, v); return;  // binary, discarded
    }
}

}  // namespace tavri
