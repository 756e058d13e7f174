// Inflating gzip-coded request bodies (Content-Encoding: gzip) with a bound
// on the result, so a small body that expands without end (a "gzip bomb")
// is refused after `limit` bytes instead of filling the memory.
//
// Concatenated gzip members are inflated one after the other, as HTTP
// allows. Pure function; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tavri/core/result.h"

namespace tavri::server::telemetry {

struct InflateError {
    enum class Kind { TooLarge, Corrupt } kind;
    std::string message;
};

Result<std::string, InflateError> inflate_gzip(std::string_view body, std::size_t limit);

}  // namespace tavri::server::telemetry
