#include "tavri/server/routes/telemetry.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>
#include <protozero/pbf_writer.hpp>

#include "tavri/core/log.h"
#include "tavri/server/telemetry/gzip.h"
#include "tavri/server/telemetry/join.h"
#include "tavri/server/telemetry/otlp.h"

namespace tavri::server::routes {

namespace {

using telemetry::Encoding;

enum class Signal { Logs, Metrics, Traces };

// gRPC status codes carried in the error bodies.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kUnimplemented = 12;

const char* content_type(Encoding e) { return e == Encoding::Json ? "application/json" : "application/x-protobuf"; }

Response failure(Encoding e, unsigned status, int code, std::string_view message) {
    return Response::text(status, content_type(e), telemetry::status_body(e, code, message));
}

// The media type of a header value, lower-cased, without parameters.
std::string media_type(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The success answer: Export*ServiceResponse, with partial_success (field 1:
// rejected count = 1, error_message = 2) when records were refused.
Response success(Encoding e, Signal signal, std::size_t rejected) {
    std::string body;
    if (rejected > 0) {
        const std::string message =
            fmt::format("{} records refused: an export may name at most {} new sessions and carry at most {} records",
                        rejected, telemetry::kMaxNewSessionsPerExport, telemetry::kMaxRecordsPerExport);
        if (e == Encoding::Json) {
            const char* key = signal == Signal::Logs      ? "rejectedLogRecords"
                              : signal == Signal::Metrics ? "rejectedDataPoints"
                                                          : "rejectedSpans";
            body = Json{{"partialSuccess", {{key, std::to_string(rejected)}, {"errorMessage", message}}}}.dump();
        } else {
            protozero::pbf_writer w(body);
            protozero::pbf_writer partial(w, 1);
            partial.add_int64(1, static_cast<std::int64_t>(rejected));
            partial.add_string(2, message);
        }
    } else if (e == Encoding::Json) {
        body = "{}";
    }
    return Response::text(200, content_type(e), std::move(body));
}

Response receive(const AppState& app, const Request& req, Signal signal) {
    const std::string type = media_type(req.header("content-type").value_or(""));
    Encoding enc;
    if (type == "application/x-protobuf")
        enc = Encoding::Protobuf;
    else if (type == "application/json")
        enc = Encoding::Json;
    else
        return failure(Encoding::Protobuf, 415, kUnimplemented,
                       "unsupported content type: send application/x-protobuf or application/json");

    std::string inflated;
    std::string_view body = req.body;
    const std::string coding = media_type(req.header("content-encoding").value_or(""));
    if (coding == "gzip" || coding == "x-gzip") {
        auto out = telemetry::inflate_gzip(req.body, kMaxRequestBody);
        if (!out) {
            const bool too_large = out.error().kind == telemetry::InflateError::Kind::TooLarge;
            return failure(enc, too_large ? 413 : 400, too_large ? kResourceExhausted : kInvalidArgument,
                           out.error().message);
        }
        inflated = std::move(out.value());
        body = inflated;
    } else if (!coding.empty() && coding != "identity") {
        return failure(enc, 415, kUnimplemented, "unsupported content encoding: send gzip or none");
    }

    telemetry::ExportOutcome outcome;
    if (signal == Signal::Logs) {
        std::vector<telemetry::TelemetryEvent> events;
        std::size_t over = 0;
        const Timestamp now = now_utc();
        auto decoded = telemetry::decode_logs(body, enc, [&](const telemetry::LogRecordView& rec) {
            if (events.size() >= telemetry::kMaxRecordsPerExport) {
                ++over;  // still decoded, so a fault further on refuses the whole body
                return;
            }
            if (auto e = telemetry::event_from_record(rec, now)) events.push_back(std::move(*e));
        });
        if (!decoded) return failure(enc, 400, kInvalidArgument, decoded.error().message);
        outcome = telemetry::ingest_events(*app.sessions, std::move(events));
        outcome.rejected += over;
    } else if (signal == Signal::Metrics) {
        std::vector<telemetry::MetricPoint> points;
        std::size_t over = 0;
        auto decoded = telemetry::decode_metrics(body, enc, [&](const telemetry::DataPointView& p) {
            if (points.size() >= telemetry::kMaxRecordsPerExport) {
                ++over;
                return;
            }
            if (auto m = telemetry::point_from_view(p)) points.push_back(std::move(*m));
        });
        if (!decoded) return failure(enc, 400, kInvalidArgument, decoded.error().message);
        outcome = telemetry::ingest_points(*app.sessions, std::move(points));
        outcome.rejected += over;
    } else {
        auto spans = telemetry::count_spans(body, enc);
        if (!spans) return failure(enc, 400, kInvalidArgument, spans.error().message);
    }
    if (outcome.rejected > 0)
        log::warn(fmt::format("Telemetry export partly refused rejected={} accepted={}", outcome.rejected,
                              outcome.accepted));
    return success(enc, signal, outcome.rejected);
}

Response logs(const AppState& app, const Request& req) { return receive(app, req, Signal::Logs); }
Response metrics(const AppState& app, const Request& req) { return receive(app, req, Signal::Metrics); }
Response traces(const AppState& app, const Request& req) { return receive(app, req, Signal::Traces); }

}  // namespace

std::vector<Route> telemetry_routes() {
    return {
        {"POST", "/v1/logs", logs},
        {"POST", "/v1/metrics", metrics},
        {"POST", "/v1/traces", traces},
    };
}

}  // namespace tavri::server::routes
