// Field numbers of the OTLP protobuf messages the exporter writes
// (opentelemetry-proto 1.x: collector/{trace,logs,metrics}/v1, trace/v1,
// logs/v1, metrics/v1, common/v1, resource/v1), one namespace per message
// and only the fields this server sets. Enum values as the protocol numbers
// them.
//
// One table, so the encoder (otlp_encode.cpp) and its tests name every
// field the same way and a wrong number is fixed in one place.
#pragma once

#include <cstdint>

namespace tavri::server::exporting::otlp {

using Field = std::uint32_t;

namespace export_trace_request {  // ExportTraceServiceRequest
inline constexpr Field kResourceSpans = 1;
}
namespace export_logs_request {  // ExportLogsServiceRequest
inline constexpr Field kResourceLogs = 1;
}
namespace export_metrics_request {  // ExportMetricsServiceRequest
inline constexpr Field kResourceMetrics = 1;
}
// The partial-success member of every Export*ServiceResponse and, inside
// it, the count of rejected items (spans, log records, data points).
namespace export_response {
inline constexpr Field kPartialSuccess = 1;
inline constexpr Field kRejected = 1;
inline constexpr Field kErrorMessage = 2;
}  // namespace export_response

namespace resource_spans {
inline constexpr Field kResource = 1;
inline constexpr Field kScopeSpans = 2;
inline constexpr Field kSchemaUrl = 3;
}  // namespace resource_spans
namespace resource_logs {
inline constexpr Field kResource = 1;
inline constexpr Field kScopeLogs = 2;
inline constexpr Field kSchemaUrl = 3;
}  // namespace resource_logs
namespace resource_metrics {
inline constexpr Field kResource = 1;
inline constexpr Field kScopeMetrics = 2;
inline constexpr Field kSchemaUrl = 3;
}  // namespace resource_metrics

namespace resource {
inline constexpr Field kAttributes = 1;
}

namespace scope_spans {
inline constexpr Field kScope = 1;
inline constexpr Field kSpans = 2;
inline constexpr Field kSchemaUrl = 3;
}  // namespace scope_spans
namespace scope_logs {
inline constexpr Field kScope = 1;
inline constexpr Field kLogRecords = 2;
inline constexpr Field kSchemaUrl = 3;
}  // namespace scope_logs
namespace scope_metrics {
inline constexpr Field kScope = 1;
inline constexpr Field kMetrics = 2;
inline constexpr Field kSchemaUrl = 3;
}  // namespace scope_metrics

namespace instrumentation_scope {
inline constexpr Field kName = 1;
inline constexpr Field kVersion = 2;
}  // namespace instrumentation_scope

namespace span {
inline constexpr Field kTraceId = 1;           // bytes (16)
inline constexpr Field kSpanId = 2;            // bytes (8)
inline constexpr Field kParentSpanId = 4;      // bytes (8)
inline constexpr Field kName = 5;              // string
inline constexpr Field kKind = 6;              // enum SpanKind
inline constexpr Field kStartTimeUnixNano = 7; // fixed64
inline constexpr Field kEndTimeUnixNano = 8;   // fixed64
inline constexpr Field kAttributes = 9;        // repeated KeyValue
inline constexpr Field kStatus = 15;           // Status
inline constexpr Field kFlags = 16;            // fixed32
}  // namespace span
enum class SpanKind : std::int32_t { Unspecified = 0, Internal = 1, Server = 2, Client = 3 };

namespace status {
inline constexpr Field kMessage = 2;
inline constexpr Field kCode = 3;
}  // namespace status
enum class StatusCode : std::int32_t { Unset = 0, Ok = 1, Error = 2 };

namespace log_record {
inline constexpr Field kTimeUnixNano = 1;          // fixed64
inline constexpr Field kSeverityNumber = 2;        // enum
inline constexpr Field kSeverityText = 3;          // string
inline constexpr Field kBody = 5;                  // AnyValue
inline constexpr Field kAttributes = 6;            // repeated KeyValue
inline constexpr Field kTraceId = 9;               // bytes
inline constexpr Field kSpanId = 10;               // bytes
inline constexpr Field kObservedTimeUnixNano = 11; // fixed64
inline constexpr Field kEventName = 12;            // string
}  // namespace log_record
// SeverityNumber: the first value of each range (INFO ... FATAL).
enum class Severity : std::int32_t { Info = 9, Warn = 13, Error = 17, Fatal = 21 };

namespace metric {
inline constexpr Field kName = 1;
inline constexpr Field kDescription = 2;
inline constexpr Field kUnit = 3;
inline constexpr Field kGauge = 5;
inline constexpr Field kSum = 7;
}  // namespace metric
namespace gauge {
inline constexpr Field kDataPoints = 1;
}
namespace sum {
inline constexpr Field kDataPoints = 1;
inline constexpr Field kAggregationTemporality = 2;
inline constexpr Field kIsMonotonic = 3;
}  // namespace sum
enum class Temporality : std::int32_t { Unspecified = 0, Delta = 1, Cumulative = 2 };

namespace number_data_point {
inline constexpr Field kStartTimeUnixNano = 2;  // fixed64
inline constexpr Field kTimeUnixNano = 3;       // fixed64
inline constexpr Field kAsDouble = 4;           // double
inline constexpr Field kAsInt = 6;              // sfixed64
inline constexpr Field kAttributes = 7;         // repeated KeyValue
}  // namespace number_data_point

namespace key_value {
inline constexpr Field kKey = 1;
inline constexpr Field kValue = 2;
}  // namespace key_value
namespace any_value {
inline constexpr Field kStringValue = 1;
inline constexpr Field kBoolValue = 2;
inline constexpr Field kIntValue = 3;     // int64 (varint)
inline constexpr Field kDoubleValue = 4;  // double
inline constexpr Field kArrayValue = 5;
}  // namespace any_value
namespace array_value {
inline constexpr Field kValues = 1;
}

}  // namespace tavri::server::exporting::otlp
