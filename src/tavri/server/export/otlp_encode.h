// OTLP request bodies: ExportTraceServiceRequest, ExportLogsServiceRequest
// and ExportMetricsServiceRequest, as protobuf (written with protozero) or
// as OTLP/JSON (lowerCamelCase members, hex ids, 64-bit integers as
// decimal texts, enums as numbers). Every request holds one resource and
// one instrumentation scope; metric points are grouped into one metric per
// name, in the order the names first appear.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/server/export/telemetry.h"

namespace tavri::server::exporting {

enum class Protocol { Protobuf, Json };
enum class Signal { Traces, Logs, Metrics };

// "traces", "logs", "metrics": the path segment of the signal (/v1/<name>).
const char* signal_name(Signal s);
// "application/x-protobuf" or "application/json".
const char* content_type(Protocol p);

std::string encode_traces(Protocol p, const Resource& r, const Scope& s, const std::vector<SpanData>& spans);
std::string encode_logs(Protocol p, const Resource& r, const Scope& s, const std::vector<LogData>& logs);
std::string encode_metrics(Protocol p, const Resource& r, const Scope& s, const std::vector<MetricPoint>& points);

// The items a receiver rejected, read from an Export*ServiceResponse body
// (its partial_success member) in either form; 0 when the body is empty,
// has none or cannot be read.
std::int64_t rejected_in_response(Protocol p, std::string_view body);

}  // namespace tavri::server::exporting
