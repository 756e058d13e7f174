// The telemetry records the exporter sends: spans, log records and metric
// data points, with their attributes, plus the resource and instrumentation
// scope that every request carries. Plain values, built by the span builder
// (span_builder.h) and written by the encoder (otlp_encode.h) in the OTLP
// wire forms.
//
// Ids are derived, not random: a session's trace id and its root span id
// come from the session id, a tool span's id from the session and the tool
// call id, so a record sent twice (a retry, a restart) names the same span.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavri/server/export/otlp_fields.h"

namespace tavri::server::exporting {

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
struct Attribute {
    std::string key;
    AttributeValue value;
    bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Stable ids: a 128-bit and a 64-bit hash of the given parts (never all
// zero, which the protocol reserves for "no id").
TraceId trace_id_for(std::string_view session_id);
SpanId span_id_for(std::string_view session_id, std::string_view part);
// Lower-case hex, as OTLP/JSON writes ids.
std::string hex_id(const std::uint8_t* bytes, std::size_t n);
template <std::size_t N>
std::string hex_id(const std::array<std::uint8_t, N>& id) {
    return hex_id(id.data(), N);
}

struct SpanData {
    TraceId trace_id{};
    SpanId span_id{};
    std::optional<SpanId> parent_span_id;
    std::string name;
    otlp::SpanKind kind = otlp::SpanKind::Internal;
    std::uint64_t start_ns = 0, end_ns = 0;  // Unix epoch nanoseconds
    Attributes attributes;
    otlp::StatusCode status = otlp::StatusCode::Unset;
    std::string status_message;  // only with status Error
};

struct LogData {
    std::uint64_t time_ns = 0;
    otlp::Severity severity = otlp::Severity::Info;
    std::string severity_text;
    std::string event_name;
    std::string body;
    Attributes attributes;
    std::optional<TraceId> trace_id;
    std::optional<SpanId> span_id;
};

// One data point of a named metric; the encoder groups points by metric.
struct MetricPoint {
    enum class Kind { Sum, Gauge };
    std::string name, description, unit;
    Kind kind = Kind::Sum;
    bool monotonic = true;  // sums only; always cumulative
    std::variant<std::int64_t, double> value;
    std::uint64_t start_ns = 0, time_ns = 0;
    Attributes attributes;
};

struct Resource {
    Attributes attributes;
};

// The instrumentation scope and the schema of every request.
struct Scope {
    std::string name;
    std::string version;
    std::string schema_url;
};

}  // namespace tavri::server::exporting
