// The screening scans against their plain forms, for the screening fuzz
// target and the screening tests.
//
// secrets::find skips the positions where no credential can start; the
// plain form tries every position in turn (secrets::match_starting_at) and
// goes on after each match, and must give the same matches. The injection
// scan decides on the raw bytes that an ASCII text holds no evidence
// without normalising it; a zero-width character in front of the text
// leaves the normalised text as it is (one zero-width character counts for
// nothing) but sends the scan through the whole road, which must give the
// same result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/injection.h"
#include "tavri/core/secrets.h"

namespace tavri::fuzz {

inline std::vector<secrets::SecretMatch> find_at_every_position(std::string_view text) {
    std::vector<secrets::SecretMatch> out;
    for (std::size_t i = 0; i < text.size();) {
        if (auto m = secrets::match_starting_at(text, i)) {
            out.push_back(*m);
            i = m->end > i ? m->end : i + 1;
        } else {
            ++i;
        }
    }
    return out;
}

inline std::string describe_matches(const std::vector<secrets::SecretMatch>& ms) {
    std::string out;
    for (const auto& m : ms) out += fmt::format("{}-{}:{}:{:x} ", m.begin, m.end, m.kind->type, m.hash);
    return out;
}

inline std::string describe_scan(const injection::Scan& s) {
    std::string out;
    for (auto e : s.evidence) out += std::to_string(static_cast<int>(e));
    return fmt::format("[{}] {} {:x}", out, s.injection, s.hash);
}

// The first way the scans differ from their plain forms on `text`, or nothing.
inline std::optional<std::string> screening_difference(std::string_view text) {
    const auto fast = describe_matches(secrets::find(text)), plain = describe_matches(find_at_every_position(text));
    if (fast != plain) return fmt::format("find: {} / every position: {}", fast, plain);
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    const std::string whole_road = "\u200b" + std::string(text);
    for (auto source : {injection::Source::ToolOutput, injection::Source::Prompt}) {
        const auto a = describe_scan(injection::scan(text, source));
        const auto b = describe_scan(injection::scan(whole_road, source));
        if (a != b) return fmt::format("scan: {} / normalised: {}", a, b);
    }
    return std::nullopt;
}

}  // namespace tavri::fuzz
