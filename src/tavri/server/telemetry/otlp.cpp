/*
 * Sends each OTLP signal to the protobuf or the JSON decoder, by the request's encoding, and
 * returns that decoder's result unchanged.
 */
#include "tavri/server/telemetry/otlp.h"

#include "tavri/server/telemetry/otlp_decode.h"

namespace tavri::server::telemetry {

Result<Unit, DecodeError> decode_logs(std::string_view body, Encoding encoding, const LogSink& sink) {
    // Any encoding value other than Protobuf goes to the JSON decoder.
    return encoding == Encoding::Protobuf ? detail::protobuf_logs(body, sink) : detail::json_logs(body, sink);
}

Result<Unit, DecodeError> decode_metrics(std::string_view body, Encoding encoding, const DataPointSink& sink) {
    return encoding == Encoding::Protobuf ? detail::protobuf_metrics(body, sink) : detail::json_metrics(body, sink);
}

Result<std::size_t, DecodeError> count_spans(std::string_view body, Encoding encoding) {
    return encoding == Encoding::Protobuf ? detail::protobuf_spans(body) : detail::json_spans(body);
}

}  // namespace tavri::server::telemetry
