/*
 * Inflates a gzip body into a growing string while capping the output at `limit` bytes. The buffer
 * is sized to limit + 1 at most, so running one byte over is enough to detect excess. A member
 * that ends with input still left resets the stream and carries on, and errors are split into
 * TooLarge and Corrupt.
 */
#include "tavri/server/telemetry/gzip.h"

#include <algorithm>

#include <fmt/format.h>
#include <zlib.h>

namespace tavri::server::telemetry {

namespace {

// Owns one inflate stream.
struct Inflater {
    z_stream zs{};
    bool ready = false;
    // Releases the stream only when initialisation succeeded, and copying is disabled so that
    // inflateEnd runs exactly once.
    Inflater() { ready = inflateInit2(&zs, 15 + 16) == Z_OK; }  // 15 + 16: gzip framing only
    ~Inflater() {
        if (ready) inflateEnd(&zs);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

InflateError corrupt(const char* what) { return InflateError{InflateError::Kind::Corrupt, fmt::format("gzip body is corrupt ({})", what)}; }

}  // namespace

Result<std::string, InflateError> inflate_gzip(std::string_view body, std::size_t limit) {
    Inflater inf;
    if (!inf.ready) return make_err(corrupt("no inflate stream"));
    if (body.empty()) return make_err(corrupt("empty body"));
    std::string out;
    // Starts at four times the body, but at least 64 KiB, and never above limit + 1. A 10 KiB body
    // with a 1 MiB limit starts at 64 KiB.
    out.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(body.size() * 4, 64 * 1024)));
    std::size_t produced = 0;
    inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    inf.zs.avail_in = static_cast<uInt>(body.size());  // bodies are far below 4 GiB
    for (;;) {
        // A full buffer is doubled, up to limit + 1. Once a buffer of limit + 1 bytes is full,
        // more output would exceed the limit, so the loop stops and reports TooLarge.
        if (produced == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min<std::size_t>(limit + 1, out.size() * 2));
        }
        inf.zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        inf.zs.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = inflate(&inf.zs, Z_NO_FLUSH);
        // avail_out is what inflate left unused in the window just offered, so this is the total
        // written so far.
        produced = out.size() - inf.zs.avail_out;
        if (produced > limit) break;
        if (rc == Z_STREAM_END) {
            // With no input left the body is complete and the string is cut to the bytes actually
            // produced.
            if (inf.zs.avail_in == 0) {
                out.resize(produced);
                return out;
            }
            // Another gzip member follows.
            if (inflateReset(&inf.zs) != Z_OK) return make_err(corrupt("reset failed"));
            continue;
        }
        // Z_BUF_ERROR with input still left only means the output was full, and the next turn
        // grows it. With no input left, the stream ended before its trailer.
        if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0) return make_err(corrupt("truncated"));
        if (rc != Z_OK && rc != Z_BUF_ERROR) return make_err(corrupt(inf.zs.msg ? inf.zs.msg : "inflate failed"));
    }
    return make_err(InflateError{InflateError::Kind::TooLarge,
                                 fmt::format("decompressed body exceeds {} MiB", limit >> 20)});
}

}  // namespace tavri::server::telemetry
