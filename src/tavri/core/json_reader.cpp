/*
 * Parses JSON text straight into a Json value with a recursive descent Reader, and falls back to
 * the library parser whenever that reader stops. Reader walks a pointer pair over the text.
 * document() drives value(), which dispatches on the first byte to object(), array(), string(),
 * literal() or number(). Each of these advances p_ past what it consumed and returns false at the
 * first byte it does not accept. A false from anywhere abandons the partial value, and read_json
 * reparses the whole text with Json::parse, so the library alone decides errors and edge cases.
 */
#include "tavri/core/json_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "tavri/core/json_text.h"
#include "tavri/core/number_text.h"
#include "tavri/core/text.h"

namespace tavri {

namespace {

// Only the four JSON whitespace bytes count; a byte order mark or any other space fails the fast
// road and goes to the library.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Trailing whitespace is allowed, but nothing else may follow the value: "1 2" reads 1, stops
    // at '2' and is then refused.
    bool document(Json& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    const char* p_;
    const char* end_;

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    // depth counts open containers. document passes 0, so the outermost object or array is at
    // depth 1, and the 513th nested level is refused.
    bool value(Json& out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"':
                ++p_;
                // The string is built in place inside the value, so no separate std::string is
                // copied in afterwards.
                out = Json::value_t::string;
                return string(out.get_ref<std::string&>());
            // Only the exact lowercase word matches: text ending in "tru", or a word such as
            // "trux", fails the comparison.
            case 't': return literal("true", out, Json(true));
            case 'f': return literal("false", out, Json(false));
            case 'n': return literal("null", out, Json(nullptr));
            // Any other byte, including '-' and digits but also stray bytes, goes to number(),
            // which refuses whatever is not a number.
            default: return number(out);
        }
    }

    bool literal(std::string_view word, Json& out, Json v) {
        // The length check comes first so the view never reaches past end_.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        out = std::move(v);
        return true;
    }

    bool object(Json& out, std::size_t depth) {
        // Checked before '{' is consumed, so over-deep nesting stops the recursion here and is
        // left to the library.
        if (depth > kMaxReadDepth) return false;
        ++p_;  // '{'
        out = Json::value_t::object;
        // Json's object_t is a map sorted by key, so members end up in key order whatever their
        // order in the text.
        auto& members = out.get_ref<Json::object_t&>();
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        while (true) {
            // After '{' or ',' a key string must come next; this also refuses a trailing comma, as
            // in {"a":1,}.
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            Json v;
            // The child is read at this same depth; value() adds one only if the child opens
            // another container.
            if (!value(v, depth)) return false;
            members.insert_or_assign(std::move(key), std::move(v));  // a repeated key keeps its last value
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > kMaxReadDepth) return false;
        ++p_;  // '['
        out = Json::value_t::array;
        auto& items = out.get_ref<Json::array_t&>();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        while (true) {
            // The slot is appended first and filled in place; on failure it stays half-filled,
            // along with the rest of the value that is then discarded.
            items.emplace_back();
            if (!value(items.back(), depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            // A missing comma, as in "[1 2]", fails here; a trailing one, as in "[1,]", fails in
            // value() when it meets ']'.
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    // The rest of a string after its opening quote, appended to `out`.
    bool string(std::string& out) {
        while (true) {
            const char* run = p_;
            // Copies the longest run of printable ASCII other than the quote and backslash in one
            // append; the loop then handles the single byte that stopped the run.
            p_ = json_text::plain_run_end(p_, end_);
            out.append(run, p_);
            // The text ended before the closing quote.
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c < 0x20) {
                return false;
            } else {
                // Only bytes 0x80 and above reach here, since 0x20 to 0x7F other than the quote
                // and backslash are plain. The whole UTF-8 sequence is checked and copied; a
                // length of 0 leaves malformed UTF-8 to the library.
                const std::size_t n = text::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
                if (n == 0) return false;
                out.append(p_, n);
                p_ += n;
            }
        }
    }

    bool hex4(std::uint32_t& cp) {
        // Consumes the digits one by one, so p_ may be left inside the escape on failure; nothing
        // reads it after a false.
        if (end_ - p_ < 4) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            std::uint32_t d = 0;
            if (h >= '0' && h <= '9')
                d = static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                d = static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                d = static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return false;
            // Example: "00e9" goes 0, 0, 14, then 14*16+9 = 0xE9.
            cp = cp * 16 + d;
        }
        return true;
    }

    bool escape(std::string& out) {
        ++p_;  // '\'
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // a high surrogate: its low half must follow
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high half before it is refused.
            return false;
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Json& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        // A leading zero ends the integer part, so in "01" the number is 0 and the stray '1' then
        // makes the caller fail.
        if (*p_ == '0') {
            ++p_;
        } else if (text::is_ascii_digit(*p_)) {
            while (p_ < end_ && text::is_ascii_digit(*p_)) ++p_;
        } else {
            return false;
        }
        const char* int_end = p_;
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !text::is_ascii_digit(*p_)) return false;
            while (p_ < end_ && text::is_ascii_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !text::is_ascii_digit(*p_)) return false;
            while (p_ < end_ && text::is_ascii_digit(*p_)) ++p_;
            is_float = true;
        }
        // Only plain integers are converted by hand. The magnitude is built without the sign, so
        // both signs share one overflow test.
        if (!is_float) {
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (const char* d = start + (negative ? 1 : 0); d < int_end; ++d) {
                const auto digit = static_cast<std::uint64_t>(*d - '0');
                // Stops before magnitude*10+digit would pass 2^64-1: 18446744073709551615 fits,
                // while 18446744073709551616 does not and is read as a float.
                if (magnitude > (kMax - digit) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of the most negative int64
            if (fits && !negative) {
                out = magnitude;
                return true;
            }
            // Negatives fit down to -2^63. That magnitude cannot be negated as int64, so the limit
            // is assigned directly: "-9223372036854775808" gives int64 min.
            if (fits && magnitude <= kMinMagnitude) {
                out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
                return true;
            }
            // Out of 64-bit range: a float, as the library reads it.
        }
        // Parses the exact span that was scanned, including sign, fraction and exponent.
        const auto v = parse_double(std::string_view(start, static_cast<std::size_t>(p_ - start)));
        if (!v || !std::isfinite(*v)) return false;  // underflow and overflow: the library decides
        out = *v;
        return true;
    }
};

}  // namespace

namespace detail {
// On false, out holds whatever partial value the reader had reached.
bool read_json_fast(std::string_view text, Json& out) { return Reader(text).document(out); }
}  // namespace detail

Json read_json(std::string_view text) {
    Json out;
    if (detail::read_json_fast(text, out)) return out;
    // Text that is not JSON is read twice, once by each road. With allow_exceptions false the
    // library returns a discarded value instead of throwing.
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tavri
