// Where two JSON values differ, if they do: the value, the member order and
// the number kind all the way down, floats by their bits (so -0.0 is not
// 0.0). Shared by the JSON fuzz target and the reader's tests, which hold
// the one-pass reader to the library's parser.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "tavri/core/json.h"

namespace tavri::fuzz {

// Nothing when `a` and `b` are the same; else the path of the first
// difference ("$.key[2]") and what differs there.
inline std::optional<std::string> json_difference(const Json& a, const Json& b, const std::string& at = "$") {
    if (a.type() != b.type()) return at + ": " + a.type_name() + " vs " + b.type_name();
    if (a.is_number_float()) {
        if (std::bit_cast<std::uint64_t>(a.get<double>()) != std::bit_cast<std::uint64_t>(b.get<double>()))
            return at + ": " + a.dump() + " vs " + b.dump();
    } else if (a.is_object()) {
        if (a.size() != b.size()) return at + ": sizes differ";
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key()) return at + ": key " + i.key() + " vs " + j.key();
            if (auto d = json_difference(i.value(), j.value(), at + "." + i.key())) return d;
        }
    } else if (a.is_array()) {
        if (a.size() != b.size()) return at + ": sizes differ";
        for (std::size_t i = 0; i < a.size(); ++i)
            if (auto d = json_difference(a[i], b[i], at + "[" + std::to_string(i) + "]")) return d;
    } else if (a != b) {
        return at + ": " + a.dump() + " vs " + b.dump();
    }
    return std::nullopt;
}

}  // namespace tavri::fuzz
