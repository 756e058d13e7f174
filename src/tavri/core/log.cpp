/*
 * Formats and bounds everything the project logs. A custom 'v' flag sends each record's message
 * through printable(), which escapes control, line-separator and bidirectional characters and
 * bytes that are not UTF-8, and caps the length. set_pattern installs that flag under any pattern,
 * so both the default and the console format use it. logger() creates or adopts the shared logger
 * once, and install_console_format replaces its pattern at most once.
 */
#include "tavri/core/log.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "tavri/core/text.h"

namespace tavri::log {

namespace {

// The ranges are C0, DEL, C1, U+2028 and U+2029, the embeddings and overrides U+202A to U+202E,
// and the isolates U+2066 to U+2069.
bool needs_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string cut_note(std::size_t left_out) { return fmt::format("...({} more bytes)", left_out); }

// The message text of every record, through printable(); replaces spdlog's
// own %v so every pattern gets it.
class PrintablePayload : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string text = printable(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PrintablePayload>(); }
};

void set_pattern(spdlog::logger& l, const std::string& pattern) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // Registering 'v' as a custom flag replaces spdlog's built-in payload flag.
    f->add_flag<PrintablePayload>('v').set_pattern(pattern);
    l.set_formatter(std::move(f));
}

}  // namespace

std::string printable(std::string_view s, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(s.size(), max_bytes) + 16);
    std::size_t pos = 0;
    while (pos < s.size()) {
        // The check runs before each character, so the output can pass max_bytes by one escaped
        // character: with a limit of 4, "abcdef" gives "abcd...(2 more bytes)".
        if (out.size() >= max_bytes) {
            out += cut_note(s.size() - pos);
            break;
        }
        const std::size_t start = pos;
        const char32_t c = text::decode_utf8(s, pos);
        const std::string_view raw = s.substr(start, pos - start);
        // A decoded U+FFFD whose bytes are not its own encoding marks bytes that are not UTF-8.
        // Only the first byte is shown, and decoding continues after whatever decode_utf8
        // consumed.
        if (c == 0xFFFD && raw != "\xEF\xBF\xBD") {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[0]));  // not UTF-8
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (needs_escape(c)) {
            out += c < 0x80 ? fmt::format("\\x{:02X}", static_cast<unsigned>(c)) : fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
            out += raw;
        }
    }
    return out;
}

std::string value(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    const std::string_view kept = text::prefix_bytes(s, max_bytes);
    return std::string(kept) + cut_note(s.size() - kept.size());
}

std::shared_ptr<spdlog::logger> logger() {
    // Built once; an already registered "tavri" logger is reused as it is, keeping its own
    // pattern.
    static std::shared_ptr<spdlog::logger> l = [] {
        auto existing = spdlog::get("tavri");
        if (existing) return existing;
        auto made = spdlog::stderr_color_mt("tavri");
        set_pattern(*made, "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v");
        return made;
    }();
    return l;
}

bool install_console_format() {
    static std::atomic<bool> installed{false};
    // exchange lets only the first call, from any thread, install the format.
    if (installed.exchange(true)) return false;
    set_pattern(*logger(), "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v");
    return true;
}

// The message is passed as a format argument, so braces in it are printed instead of being read as
// fields.
void info(std::string_view msg) { logger()->info("{}", msg); }
void warn(std::string_view msg) { logger()->warn("{}", msg); }

}  // namespace tavri::log
