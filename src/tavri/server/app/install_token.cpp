/*
 * Makes, checks, stores and compares the per-install token. load_or_create_install_token accepts
 * the stored file only when it holds a well-formed token. Otherwise it makes a fresh token and
 * tries to save it, recording any failure in `problem` rather than failing. authorization_matches
 * parses a Bearer header and compares it with the token byte by byte.
 */
#include "tavri/server/app/install_token.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tavri/core/atomic_file.h"
#include "tavri/server/app/api_keys.h"
#include "tavri/server/app/home_guard.h"

namespace fs = std::filesystem;

namespace tavri::server {

std::string new_install_token() {
    // 32 random bytes, each written as two hex digits with the high nibble first (0xA7 gives
    // "a7"), produce the 64 characters.
    std::array<std::uint8_t, kTokenLength / 2> bytes{};
    secure_random_bytes(bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(kTokenLength);
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

bool is_install_token(std::string_view text) {
    if (text.size() != kTokenLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

InstallToken load_or_create_install_token(const fs::path& tavri_dir) {
    const fs::path path = tavri_dir / kTokenFileName;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            // More than a token and a line break is not ours to read.
            std::string text(kTokenLength + 2, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            // At most 66 bytes are kept, and trailing CR and LF are stripped, so a token ending in
            // "\r\n" is accepted. A file with anything else after the token fails the length check
            // and is replaced.
            text.resize(static_cast<std::size_t>(in.gcount()));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (is_install_token(text)) return {text, {}};
        }
    }
    InstallToken out{new_install_token(), {}};
    std::string why;
    // When the folder cannot be made, the fresh token is still returned with the reason, and
    // nothing is written.
    if (!ensure_private_dir(tavri_dir, &why)) {
        out.problem = why.empty() ? fmt::format("{} could not be created", tavri_dir.string()) : why;
        return out;
    }
    auto written = write_file_atomically(path, out.value + "\n");  // 0600
    if (!written.ok()) out.problem = written.error().message;
    return out;
}

std::string bearer_header(std::string_view token) { return fmt::format("Bearer {}", token); }

bool authorization_matches(std::string_view header_value, std::string_view token) {
    constexpr std::string_view scheme = "bearer";
    // An empty token never matches. A header no longer than "bearer" is refused here, which also
    // keeps `rest.front()` below from reading an empty view.
    if (token.empty() || header_value.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = header_value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    std::string_view rest = header_value.substr(scheme.size());
    // At least one space or tab must follow the scheme: "Bearerabc" is refused. Blanks are then
    // trimmed from both ends before the length comparison.
    if (rest.front() != ' ' && rest.front() != '\t') return false;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    if (rest.size() != token.size()) return false;
    // Every byte is looked at, whatever the first difference.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(rest[i] ^ token[i]);
    return diff == 0;
}

}  // namespace tavri::server
