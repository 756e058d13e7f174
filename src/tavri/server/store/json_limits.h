// Guards for JSON texts from outside (request bodies, files on disk).
//
// The JSON library parses iteratively but writes and compares recursively,
// so a deeply nested text that parses fine could later overflow the stack.
// Such texts are refused before parsing.
#pragma once

#include <cstddef>
#include <string_view>

#include "tavri/core/json.h"
#include "tavri/server/store/limits.h"

namespace tavri::server {

// `value` with every array or object deeper than `max_depth` replaced by
// the text "[nested too deeply]" (a copy of `value` when it is within).
// Recurses at most `max_depth` levels, whatever the depth of `value`.
inline Json cut_nesting(const Json& value, std::size_t max_depth) {
    if (!value.is_structured()) return value;
    if (max_depth == 0) return "[nested too deeply]";
    Json out = value.is_array() ? Json::array() : Json::object();
    if (value.is_array())
        for (const Json& member : value) out.push_back(cut_nesting(member, max_depth - 1));
    else
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = cut_nesting(it.value(), max_depth - 1);
    return out;
}

// True when no array or object in `text` is nested deeper than `max_depth`.
// Brackets inside strings do not count; the text need not be valid JSON.
inline bool json_nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace tavri::server
