// The two encodings behind otlp.h's decoders (otlp_protobuf.cpp,
// otlp_json.cpp). Internal to the telemetry folder.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tavri/server/telemetry/otlp.h"

namespace tavri::server::telemetry::detail {

// A fault in a request, thrown inside a decoder and turned into a
// DecodeError at its entry point.
class BadRequest : public std::runtime_error {
public:
    explicit BadRequest(const std::string& what) : std::runtime_error(what) {}
};

// Runs `walk` and turns a BadRequest it throws into a DecodeError.
template <class T, class Walk>
Result<T, DecodeError> guarded(Walk&& walk) {
    try {
        return walk();
    } catch (const BadRequest& e) {
        return make_err(DecodeError{e.what()});
    }
}

Result<Unit, DecodeError> protobuf_logs(std::string_view body, const LogSink& sink);
Result<Unit, DecodeError> protobuf_metrics(std::string_view body, const DataPointSink& sink);
Result<std::size_t, DecodeError> protobuf_spans(std::string_view body);

Result<Unit, DecodeError> json_logs(std::string_view body, const LogSink& sink);
Result<Unit, DecodeError> json_metrics(std::string_view body, const DataPointSink& sink);
Result<std::size_t, DecodeError> json_spans(std::string_view body);

}  // namespace tavri::server::telemetry::detail
