// The OTLP/HTTP receiver: where agents post their own OpenTelemetry.
//
// POST /v1/logs     ExportLogsServiceRequest     (log records, joined into sessions)
// POST /v1/metrics  ExportMetricsServiceRequest  (cost and token metrics)
// POST /v1/traces   ExportTraceServiceRequest    (accepted and counted; not kept)
//
// Bodies are binary protobuf (Content-Type: application/x-protobuf) or JSON
// (application/json), gzip-coded when Content-Encoding says so. Answers as
// OTLP/HTTP asks, in the encoding of the request:
//   200  the empty Export*ServiceResponse, or one whose partial_success
//        counts the records refused (beyond the per-export limits);
//   400  a google.rpc.Status naming the fault of a body that cannot be
//        decoded (nothing of it is applied);
//   413  a decompressed body over kMaxRequestBody (the socket side refuses
//        larger raw bodies before this runs);
//   415  any other content type or content coding (Status in protobuf).
// The same origin checks as every route run first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<Route> telemetry_routes();

// Logs and metrics requests answered 200 are written to the journal
// (JournalKind::TelemetryLogs / TelemetryMetrics). This applies such a
// record's body again, as received at `at`, to every session `held` does
// not name (those already hold it). Returns the sessions it was applied
// to, or nothing when the body cannot be read.
std::optional<std::vector<std::string>> replay_telemetry(const AppState& app, JournalKind kind, std::string_view body,
                                                        Timestamp at, const std::function<bool(const std::string&)>& held);

}  // namespace tavri::server::routes
