/*
 * Maps session ids to file stems and back. An id that passes plain_id is its own stem. Any other
 * id becomes "~" plus two lowercase hex digits per byte, which decode_session_file_stem turns back
 * into the id. An id too long for that becomes "~~", the hex of its first 64 bytes, "-" and a
 * 16-digit hash of the whole id; that form does not decode. session_file_path appends ".json" to
 * the stem.
 */
#include "tavri/server/store/file_names.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

// Longest stem used as is, and the most hex digits the reversible "~" form may carry: a non-plain
// id of up to 100 bytes.
constexpr std::size_t kMaxPlainStem = 200;

bool safe_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Names Windows treats as devices whatever the extension ("con.json").
bool reserved_device_name(std::string_view id) {
    // Only the part before the first dot is compared, lowercased, so "CON.json" and "nul.tar.gz"
    // both match.
    std::string base(id.substr(0, id.find('.')));
    for (auto& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    for (auto n : plain)
        if (base == n) return true;
    // COM and LPT followed by a single digit, such as "com1" or "lpt9".
    if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9')
        return true;
    return false;
}

bool plain_id(std::string_view id) {
    // A leading '.' is refused, which also excludes "." and "..".
    if (id.empty() || id.size() > kMaxPlainStem || id.front() == '.') return false;
    for (unsigned char c : id)
        if (!safe_char(c)) return false;
    return !reserved_device_name(id);
}

// Hashes the id a byte at a time, XOR then multiply. It only tells apart long ids that share their
// first 64 bytes.
std::uint64_t fnv1a64(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        // High nibble first, so the byte 0x2f is written "2f".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Only lowercase digits are accepted, the ones append_hex writes.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string session_file_stem(std::string_view id) {
    if (plain_id(id)) return std::string(id);
    std::string out = "~";
    // Example: "a/b" is not plain and 3 * 2 <= 200, so its stem is "~612f62". A non-plain id of
    // 101 bytes takes the hashed branch instead.
    if (id.size() * 2 <= kMaxPlainStem) {
        append_hex(out, id);
        return out;
    }
    // Too long for a file name: a readable prefix plus a hash of the whole
    // id ("~~" keeps these apart from the reversible form).
    out = "~~";
    append_hex(out, id.substr(0, 64));
    out += fmt::format("-{:016x}", fnv1a64(id));
    return out;
}

std::optional<std::string> decode_session_file_stem(std::string_view stem) {
    if (!stem.starts_with('~')) {
        // A stem without '~' must itself pass plain_id; anything else is not a name this code
        // writes.
        if (plain_id(stem)) return std::string(stem);
        return std::nullopt;
    }
    std::string_view hex = stem.substr(1);
    // Hashed "~~" stems and odd-length hex cannot be turned back into an id.
    if (hex.starts_with('~') || hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

fs::path session_file_path(const fs::path& dir, std::string_view id) { return dir / (session_file_stem(id) + ".json"); }

}  // namespace tavri::server
