#include "tavri/server/store/session_file_reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "tavri/core/number_text.h"
#include "tavri/core/event_fields.h"
#include "tavri/server/store/json_limits.h"

namespace tavri::server {

namespace {

// Thrown by the direct reader for any text it does not read itself; the
// tree path then decides.
struct Unsure {};

[[noreturn]] void unsure() { throw Unsure{}; }

// Byte classes inside a JSON string: 0 plain, 1 needs a closer look (quote,
// backslash, control character, start of a multi-byte sequence).
constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
    return t;
}();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence (RFC 3629) starting at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && in(p[i], lo, hi);
    };
    if (in(c, 0xC2, 0xDF)) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    if (in(c, 0xF1, 0xF3)) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A JSON string as it stands in the text: the bytes between the quotes,
// already checked, and whether they hold escapes.
struct RawString {
    std::string_view bytes;
    bool escaped = false;
};

// The value of a checked string (escapes resolved).
void decode_into(const RawString& s, std::string& out) {
    if (!s.escaped) {
        out.assign(s.bytes.data(), s.bytes.size());
        return;
    }
    out.clear();
    out.reserve(s.bytes.size());
    const char* p = s.bytes.data();
    const char* end = p + s.bytes.size();
    auto hex4 = [](const char* q) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex_digit(q[i]));
        return v;
    };
    while (p < end) {
        const char* run = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (run == nullptr) run = end;
        out.append(p, run);
        p = run;
        if (p == end) break;
        const char e = p[1];
        p += 2;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            default: {  // 'u', checked by the scanner
                std::uint32_t cp = hex4(p);
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // followed by its low half
                    const std::uint32_t low = hex4(p + 2);
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
            }
        }
    }
}

std::string decode(const RawString& s) {
    std::string out;
    decode_into(s, out);
    return out;
}

// A member of an object as it stands in the text: its name and the span of
// its (checked) value.
struct Member {
    std::string_view key;
    const char* begin;
    const char* end;
    RawString text;  // the value when it is a string (begin at '"'), scanned once
};

// Objects the reader takes apart member by member (events, tool results)
// have a handful of members; more than this goes to the tree path.
constexpr std::size_t kMaxMembers = 32;

struct Members {
    std::array<Member, kMaxMembers> list;
    std::size_t count = 0;

    // The last member of that name, as the JSON library keeps it.
    const Member* find(std::string_view key) const {
        for (std::size_t i = count; i-- > 0;)
            if (list[i].key == key) return &list[i];
        return nullptr;
    }
};

// A strict JSON scanner over one text. Every value it steps over is checked
// as the JSON library would check it; anything it does not read exactly as
// that library would throws Unsure.
class Cursor {
public:
    Cursor(const char* begin, const char* end) : p_(begin), end_(end) {}

    const char* pos() const { return p_; }
    bool at_end() {
        ws();
        return p_ == end_;
    }
    char peek() {
        ws();
        if (p_ == end_) unsure();
        return *p_;
    }
    void expect(char c) {
        if (peek() != c) unsure();
        ++p_;
    }
    // After a member or an element: true for a comma, false for the closer.
    bool more(char closer) {
        const char c = peek();
        ++p_;
        if (c == ',') return true;
        if (c != closer) unsure();
        return false;
    }

    void enter() {
        if (++depth_ > kMaxJsonDepth) unsure();
    }
    void leave() { --depth_; }

    RawString string() {
        expect('"');
        RawString out;
        const char* start = p_;
        for (;;) {
            // Eight plain bytes at a time, then byte by byte up to the next
            // byte that needs a closer look.
            while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
            while (p_ < end_ && kStringBytes[static_cast<unsigned char>(*p_)] == 0) ++p_;
            if (p_ == end_) unsure();
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\') {
                out.escaped = true;
                escape();
            } else if (c >= 0x80) {
                const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                    reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) unsure();
                p_ += n;
            } else {
                unsure();  // a control character
            }
        }
        out.bytes = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return out;
    }

    // The text of a number (checked against the JSON grammar) and whether
    // it is an integer (no fraction, no exponent).
    std::string_view number(bool& integer) {
        ws();
        const char* start = p_;
        integer = true;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) unsure();
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            unsure();
        }
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (!digits()) unsure();
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) unsure();
        }
        return std::string_view(start, static_cast<std::size_t>(p_ - start));
    }

    void literal(std::string_view word) {
        ws();
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            unsure();
        p_ += word.size();
    }

    // Steps over one value, checking it.
    void skip() {
        switch (peek()) {
            case '{':
                ++p_;
                enter();
                if (peek() == '}') {
                    ++p_;
                } else {
                    do {
                        string();
                        expect(':');
                        skip();
                    } while (more('}'));
                }
                leave();
                return;
            case '[':
                ++p_;
                enter();
                if (peek() == ']') {
                    ++p_;
                } else {
                    do skip();
                    while (more(']'));
                }
                leave();
                return;
            case '"': string(); return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            default: checked_number();
        }
    }

    // Steps over a number the JSON library accepts: it refuses a float
    // that overflows to infinity (also an integer too long for 64 bits,
    // which it reads as a float); such texts, and the ones near the edges
    // of the double range, are left to the tree path.
    void checked_number() {
        bool integer;
        const std::string_view text = number(integer);
        if (!integer)
            to_double(text);
        else if (text.size() > 18)
            text.front() == '-' ? (void)to_signed(text) : (void)to_unsigned(text);
    }

    // One value as a JSON tree, built as the JSON library's parser builds it.
    Json build() {
        switch (peek()) {
            case '{': {
                ++p_;
                enter();
                Json obj = Json::object();
                if (peek() == '}') {
                    ++p_;
                } else {
                    std::string key;
                    do {
                        decode_into(string(), key);
                        expect(':');
                        obj[key] = build();  // a repeated name keeps its last value
                    } while (more('}'));
                }
                leave();
                return obj;
            }
            case '[': {
                ++p_;
                enter();
                Json arr = Json::array();
                if (peek() == ']') {
                    ++p_;
                } else {
                    do arr.push_back(build());
                    while (more(']'));
                }
                leave();
                return arr;
            }
            case '"': return Json(decode(string()));
            case 't': literal("true"); return Json(true);
            case 'f': literal("false"); return Json(false);
            case 'n': literal("null"); return Json(nullptr);
            default: {
                bool integer;
                const std::string_view text = number(integer);
                if (!integer) return Json(to_double(text));
                if (text.front() == '-') return Json(to_signed(text));
                return Json(to_unsigned(text));
            }
        }
    }

    // The members of the object at the cursor, values checked and skipped.
    void members(Members& out) {
        expect('{');
        enter();
        out.count = 0;
        if (peek() == '}') {
            ++p_;
        } else {
            do {
                const RawString key = string();
                if (key.escaped || out.count == kMaxMembers) unsure();
                expect(':');
                ws();
                const char* begin = p_;
                RawString text;
                if (p_ < end_ && *p_ == '"')
                    text = string();
                else
                    skip();
                out.list[out.count++] = Member{key.bytes, begin, p_, text};
            } while (more('}'));
        }
        leave();
    }

    // Numbers as the JSON library stores them: integers that fit 64 bits
    // as integers, everything else through the double conversion. The
    // rarer forms (integers beyond 64 bits, doubles out of range) are
    // left to the tree path.
    static std::uint64_t to_unsigned(std::string_view text) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) unsure();
        return v;
    }
    static std::int64_t to_signed(std::string_view text) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) unsure();
        return v;
    }
    static double to_double(std::string_view text) {
        const auto v = parse_double(text);
        if (!v) unsure();
        return *v;
    }

private:
    // True when none of the eight bytes at q is a quote, a backslash, a
    // control character or a byte of a multi-byte sequence.
    static bool plain8(const char* q) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        std::uint64_t v;
        std::memcpy(&v, q, 8);
        auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t special = has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\')) |
                                      ((v - ones * 0x20) & ~v & highs) | (v & highs);
        return special == 0;
    }
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }
    bool hex4_at(const char* q) const {
        if (end_ - q < 4) return false;
        for (int i = 0; i < 4; ++i)
            if (hex_digit(q[i]) < 0) return false;
        return true;
    }
    std::uint32_t hex4_value(const char* q) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex_digit(q[i]));
        return v;
    }
    // Checks one escape at p_ (a backslash) and steps over it. A \u escape
    // of a high surrogate must be followed by one of a low surrogate; a
    // lone low surrogate is refused, as the JSON library refuses them.
    void escape() {
        if (end_ - p_ < 2) unsure();
        const char e = p_[1];
        if (e != 'u') {
            if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') unsure();
            p_ += 2;
            return;
        }
        if (!hex4_at(p_ + 2)) unsure();
        const std::uint32_t cp = hex4_value(p_ + 2);
        p_ += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) unsure();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4_at(p_ + 2)) unsure();
            const std::uint32_t low = hex4_value(p_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) unsure();
            p_ += 6;
        }
    }

    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
};

// ---- events ----

// The value of one member, read from its span.
Cursor span_cursor(const Member& m) { return Cursor(m.begin, m.end); }

// A count: a non-negative integer within 64 bits ("-0" included, which
// the JSON library holds as a signed zero). Floats, negative numbers and
// larger integers (held as floats by the library) are not counts.
bool read_u64(const Member& m, std::uint64_t& out) {
    const char first = *m.begin;
    if (first != '-' && (first < '0' || first > '9')) return false;
    Cursor c = span_cursor(m);
    bool integer;
    const std::string_view text = c.number(integer);
    if (!integer) return false;
    if (text.front() == '-') {
        if (text != "-0") return false;
        out = 0;
        return true;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Fills the fields of one event variant from the members of its object;
// `ok` turns false at the first field that is missing or of another kind
// (the event is then skipped, as event_from_json skips it).
struct SpanFieldReader {
    const Members& obj;
    bool& ok;

    // The field list hands over its names as literals: their length comes
    // with them.
    template <std::size_t N, class T>
    void operator()(const char (&name)[N], T& v) {
        read(std::string_view(name, N - 1), v);
    }

    const Member* member(std::string_view name) {
        if (!ok) return nullptr;
        const Member* m = obj.find(name);
        if (m == nullptr) ok = false;
        return m;
    }
    void read(std::string_view name, std::string& v) {
        const Member* m = member(name);
        if (m == nullptr) return;
        if (*m->begin == '"')
            decode_into(m->text, v);
        else
            ok = false;
    }
    void read(std::string_view name, std::uint64_t& v) {
        if (const Member* m = member(name)) ok = read_u64(*m, v);
    }
    void read(std::string_view name, double& v) {
        const Member* m = member(name);
        if (m == nullptr) return;
        const char first = *m->begin;
        if (first != '-' && (first < '0' || first > '9')) {
            ok = false;
            return;
        }
        Cursor c = span_cursor(*m);
        bool integer;
        const std::string_view text = c.number(integer);
        if (!integer)
            v = Cursor::to_double(text);
        else if (text.front() == '-')
            v = static_cast<double>(Cursor::to_signed(text));
        else
            v = static_cast<double>(Cursor::to_unsigned(text));
    }
    void read(std::string_view name, Timestamp& v) {
        const Member* m = member(name);
        if (m == nullptr) return;
        if (*m->begin != '"') {
            ok = false;
            return;
        }
        const RawString& raw = m->text;
        std::optional<Timestamp> t;
        if (raw.escaped)
            t = parse_rfc3339(decode(raw));
        else
            t = parse_rfc3339(raw.bytes);
        if (t)
            v = *t;
        else
            ok = false;
    }
    void read(std::string_view name, Json& v) {
        if (const Member* m = member(name)) {
            Cursor c = span_cursor(*m);
            v = c.build();
        }
    }
    void read(std::string_view name, std::vector<std::string>& v) {
        const Member* m = member(name);
        if (m == nullptr) return;
        if (*m->begin != '[') {
            ok = false;
            return;
        }
        Cursor c = span_cursor(*m);
        c.expect('[');
        if (c.peek() == ']') return;
        do {
            if (c.peek() != '"') {
                ok = false;
                return;
            }
            v.push_back(decode(c.string()));
        } while (c.more(']'));
    }
    void read(std::string_view name, ToolResult& r) {
        const Member* m = member(name);
        if (m == nullptr) return;
        if (*m->begin != '{') {
            ok = false;
            return;
        }
        Cursor c = span_cursor(*m);
        Members inner;
        c.members(inner);
        SpanFieldReader rd{inner, ok};
        rd("content", r.content);
        if (const Member* e = rd.member("is_error")) {
            if (*e->begin == 't')
                r.is_error = true;
            else if (*e->begin == 'f')
                r.is_error = false;
            else
                ok = false;
        }
        rd("duration_ms", r.duration_ms);
        rd("token_count", r.token_count);
    }
    void read(std::string_view name, MessageContent& out) {
        const Member* m = member(name);
        if (m == nullptr) return;
        Cursor c = span_cursor(*m);
        auto content = message_content_from_json(c.build());
        if (content)
            out = std::move(content).value();
        else
            ok = false;
    }
};

// One element of the events array (the cursor at '{'): the event, or
// nothing when it is not one (the element is still checked and consumed).
std::optional<AgentEvent> read_event(Cursor& c) {
    Members obj;
    c.members(obj);
    const Member* type = obj.find(std::string_view("type", 4));
    if (type == nullptr || *type->begin != '"') return std::nullopt;
    const RawString& raw = type->text;
    const std::string tag = raw.escaped ? decode(raw) : std::string();
    const std::string_view name = raw.escaped ? std::string_view(tag) : raw.bytes;
    static const std::array<std::string_view, 17> tags = [] {
        std::array<std::string_view, 17> t;
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = kEventTags[i];
        return t;
    }();
    std::size_t index = 0;
    while (index < tags.size() && tags[index] != name) ++index;
    if (index == tags.size()) return std::nullopt;
    AgentEvent e = event_with_index(index);
    bool ok = true;
    std::visit([&](auto& x) { visit_event_fields(x, SpanFieldReader{obj, ok}); }, e);
    if (!ok) return std::nullopt;
    return e;
}

// Reads the object at the cursor, calling f(key) for each member with
// the cursor at its value (f reads or skips the value).
template <class F>
void read_members(Cursor& c, F&& f) {
    c.expect('{');
    c.enter();
    if (c.peek() == '}') {
        c.expect('}');
    } else {
        std::string key;
        do {
            decode_into(c.string(), key);
            c.expect(':');
            f(key);
        } while (c.more('}'));
    }
    c.leave();
}

// Reads the array at the cursor, calling f() for each element with the
// cursor at it (f reads or skips it); returns how many there were.
template <class F>
std::size_t read_elements(Cursor& c, F&& f) {
    std::size_t n = 0;
    c.expect('[');
    c.enter();
    if (c.peek() == ']') {
        c.expect(']');
    } else {
        do {
            f();
            ++n;
        } while (c.more(']'));
    }
    c.leave();
    return n;
}

}  // namespace

std::optional<SessionFileContent> read_session_text_dom(std::string_view text) {
    if (!json_nesting_within(text, kMaxJsonDepth)) return std::nullopt;
    Json doc = Json::parse(text.data(), text.data() + text.size(), nullptr, /*allow_exceptions=*/false);
    // Anything but an object is not a session file.
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    LoadedRecord loaded = session_from_file_json(doc);
    return SessionFileContent{std::move(loaded.record), std::move(loaded.refused)};
}

std::optional<SessionFileContent> read_session_text_direct(std::string_view text) {
    // A leading byte-order mark is left to the JSON library's own rules.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return std::nullopt;
    try {
        Cursor c(text.data(), text.data() + text.size());
        Json doc = Json::object();  // every member but an events array
        DecodedEvents events;
        bool events_array = false;  // an events array was read into `events`
        read_members(c, [&](const std::string& key) {
            if (key != "events" || c.peek() != '[') {
                if (key == "events") events_array = false;
                doc[key] = c.build();
                return;
            }
            // The file lists newest first: each event read goes to the
            // front, so the list ends oldest first; the newest kMaxEvents
            // are kept.
            doc.erase("events");
            events = DecodedEvents{};
            const std::size_t count = read_elements(c, [&] {
                if (events.events.size() < kPersistedEvents && c.peek() == '{') {
                    if (auto e = read_event(c)) events.events.push_front(std::move(*e));
                } else {
                    c.skip();
                }
            });
            events_array = true;
            events.in_file = count;
            events.unreadable = count - events.events.size();
        });
        if (!c.at_end()) return std::nullopt;

        LoadedRecord loaded = session_from_file_json(doc, events_array ? &events : nullptr);
        return SessionFileContent{std::move(loaded.record), std::move(loaded.refused)};
    } catch (const Unsure&) {
        return std::nullopt;
    }
}

std::optional<SessionFileContent> read_session_text(std::string_view text) {
    if (auto direct = read_session_text_direct(text)) return direct;
    return read_session_text_dom(text);
}

namespace {

std::optional<SessionFileSummary> summary_direct(std::string_view text) {
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return std::nullopt;
    try {
        Cursor c(text.data(), text.data() + text.size());
        Json doc = Json::object();  // the summary's members
        std::map<std::string, std::size_t, std::less<>> counted;  // body lists: their lengths
        std::optional<Timestamp> newest;
        const auto& body = body_keys();
        read_members(c, [&](const std::string& key) {
            auto row = body.find(key);
            if (row == body.end()) {
                doc[key] = c.build();
                return;
            }
            // A body member is stepped over (and checked); a list is counted.
            counted.erase(key);
            if (key == "events") newest.reset();
            if (c.peek() != '[') {
                c.skip();
                return;
            }
            const std::size_t n = read_elements(c, [&] {
                // Files list events newest first: the first that reads
                // gives the session's last activity.
                if (key == "events" && !newest && c.peek() == '{') {
                    if (auto e = read_event(c)) newest = event_timestamp(*e);
                } else {
                    c.skip();
                }
            });
            counted[key] = row->second == 0 ? n : std::min(n, row->second);
        });
        if (!c.at_end()) return std::nullopt;
        LoadedRecord loaded = session_from_file_json(doc);
        SessionFileSummary out{std::move(loaded.record), {}, std::move(loaded.refused)};
        auto count = [&](std::string_view k) {
            auto it = counted.find(k);
            return it == counted.end() ? std::uint64_t{0} : std::uint64_t{it->second};
        };
        out.counts = StoredCounts{count("events"), count("observations"), count("detections"), count("interventions"),
                                  newest};
        if (!doc.contains("event_count")) out.record.event_count = out.counts.events;
        return out;
    } catch (const Unsure&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<SessionFileSummary> read_session_summary_text(std::string_view text) {
    if (auto direct = summary_direct(text)) return direct;
    auto full = read_session_text_dom(text);
    if (!full) return std::nullopt;
    SessionFileSummary out{std::move(full->record), {}, std::move(full->refused)};
    out.counts = out.record.counts();
    static_cast<SessionBody&>(out.record) = SessionBody{};
    return out;
}

}  // namespace tavri::server
