// Attribute readings and the error body shared by both encodings.
#include <charconv>
#include <cmath>
#include <limits>

#include <protozero/pbf_writer.hpp>

#include "tavri/core/number_text.h"
#include "tavri/core/json.h"
#include "tavri/server/telemetry/otlp.h"

namespace tavri::server::telemetry {

// Returns the value of the first attribute with this key, so a later duplicate key is never seen;
// null when absent.
const AttrValue* Attrs::find(std::string_view key) const {
    // Claude Code sends about twenty attributes per record: a scan is the
    // cheapest lookup.
    for (const Attr& a : items)
        if (a.key == key) return &a.value;
    return nullptr;
}

// Only a String value counts; a number or bool under this key gives nullopt rather than being
// turned into text.
std::optional<std::string_view> Attrs::text(std::string_view key) const {
    const AttrValue* v = find(key);
    if (v == nullptr || v->kind != AttrValue::Kind::String) return std::nullopt;
    return v->text;
}

namespace {

// Returns what parse_double gives only when it is finite, so text such as an infinity or NaN never
// becomes an f64 reading.
std::optional<double> finite_double(std::string_view s) {
    auto d = tavri::parse_double(s);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

}  // namespace

std::optional<std::uint64_t> Attrs::u64(std::string_view key) const {
    const AttrValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    switch (v->kind) {
        case AttrValue::Kind::Int:
            // Negative integers have no u64 reading: -1 gives nullopt.
            if (v->integer < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v->integer);
        case AttrValue::Kind::Double:
            // 2^64 itself is not representable: stay strictly below it.
            if (!std::isfinite(v->number) || v->number < 0 || v->number >= 18446744073709551616.0 ||
                std::floor(v->number) != v->number)
                return std::nullopt;
            // The checks above make this cast exact: 5.0 gives 5, while 5.5, -1.0 and 1e20 give
            // nullopt.
            return static_cast<std::uint64_t>(v->number);
        case AttrValue::Kind::String: {
            std::uint64_t n = 0;
            const std::string_view s = v->text;
            // from_chars for an unsigned type takes only digits, with no sign or spaces: "5" gives
            // 5, while "5ms" stops early and "99999999999999999999" is out of range, both giving
            // nullopt.
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
            return n;
        }
        default: return std::nullopt;
    }
}

std::optional<double> Attrs::f64(std::string_view key) const {
    const AttrValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    switch (v->kind) {
        // Integers beyond 2^53 round to the nearest double here.
        case AttrValue::Kind::Int: return static_cast<double>(v->integer);
        case AttrValue::Kind::Double:
            if (!std::isfinite(v->number)) return std::nullopt;
            return v->number;
        case AttrValue::Kind::String: return finite_double(v->text);
        default: return std::nullopt;
    }
}

std::optional<bool> Attrs::flag(std::string_view key) const {
    const AttrValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (v->kind == AttrValue::Kind::Bool) return v->boolean;
    // Any other text, such as "True" or "1", and any other kind give nullopt.
    if (v->kind == AttrValue::Kind::String) {
        if (v->text == "true") return true;
        if (v->text == "false") return false;
    }
    return std::nullopt;
}

std::string status_body(Encoding encoding, int code, std::string_view message) {
    // JSON form: compact output with non-ASCII left as is; invalid UTF-8 in the message is
    // replaced instead of making dump throw.
    if (encoding == Encoding::Json)
        return Json{{"code", code}, {"message", std::string(message)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    // Protobuf form: code as varint field 1 and message as length-delimited field 2.
    protozero::pbf_writer w(out);
    w.add_int32(1, code);
    w.add_string(2, message.data(), message.size());
    return out;
}

}  // namespace tavri::server::telemetry
