// Checks for names a client gives the server to keep, log and show: session
// ids at every ingest route, API key names and scopes.
//
// A name is refused (the caller answers 400, or drops the input where the
// agent acts on the answer) rather than cut: an id or a name that was
// changed would no longer be the client's. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/text.h"

namespace tavri::server {

// Longest session id accepted from a client (a hook, a batch, a transcript
// post). Claude Code's ids are 36-character UUIDs; the bound keeps file
// names, log lines and memory small whatever is sent.
inline constexpr std::size_t kMaxSessionIdBytes = 256;

// Why `name` cannot be kept, logged and shown, or nothing when it can: it is
// longer than `max_bytes`, is not valid UTF-8, or holds a control character
// (C0, DEL or C1). The reason reads after the name of the thing, e.g. "is
// longer than 256 bytes".
inline std::optional<std::string> name_fault(std::string_view name, std::size_t max_bytes) {
    if (name.size() > max_bytes) return "is longer than " + std::to_string(max_bytes) + " bytes";
    if (text::sanitize_utf8(name) != name) return std::string("is not valid UTF-8");
    for (char32_t c : text::to_u32(name))
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::string("holds a control character");
    return std::nullopt;
}

// Why a session id from a client is refused, as a sentence for the 400
// answer ("the session id is longer than 256 bytes"); nothing when it is
// accepted. The empty id is the caller's own case (the input names no
// session).
inline std::optional<std::string> session_id_fault(std::string_view id) {
    auto fault = name_fault(id, kMaxSessionIdBytes);
    if (!fault) return std::nullopt;
    return "the session id " + *fault;
}

}  // namespace tavri::server
