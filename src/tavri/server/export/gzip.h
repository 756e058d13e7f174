// gzip compression of request bodies (zlib, linked statically).
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::exporting {

// The gzip member of `data` (RFC 1952), or nothing when zlib fails (out of
// memory).
std::optional<std::string> gzip_compress(std::string_view data);

// The data of one gzip member, or nothing when `data` is not one or would
// inflate beyond `max_bytes` (used by the tests and the loopback sink).
std::optional<std::string> gzip_decompress(std::string_view data, std::size_t max_bytes = 64u << 20);

}  // namespace tavri::server::exporting
