// Decoding OpenTelemetry export requests (OTLP) as agents post them over
// HTTP: logs, metrics and traces, each in the binary protobuf encoding or
// the JSON encoding of the same messages.
//
// The decoders walk a whole request and hand each log record (or number
// data point) to a sink as a view; nothing is copied unless the sink copies
// it. A request is all or nothing: any fault anywhere (a truncated field, a
// wire type other than the field's own, a JSON member of the wrong kind, an
// attribute value nested deeper than kMaxValueDepth) ends the walk with a
// DecodeError naming the place, and the caller must then drop whatever the
// sink collected. Unknown fields and members are skipped, as the protocol
// asks of receivers.
//
// Views handed to a sink point into the request body (protobuf) or into the
// parsed JSON document (JSON); they are valid only during the sink call.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/result.h"

namespace tavri::server::telemetry {

enum class Encoding { Protobuf, Json };

// How deep attribute values (arrays and key-value lists inside values) may
// nest. Claude Code sends flat values; anything near this is hostile.
inline constexpr std::size_t kMaxValueDepth = 32;

// A scalar attribute value. Arrays, key-value lists and bytes are checked
// and then reported as Other: nothing here reads them.
struct AttrValue {
    enum class Kind { Empty, String, Bool, Int, Double, Other };
    Kind kind = Kind::Empty;
    std::string_view text;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
};

struct Attr {
    std::string_view key;
    AttrValue value;
};

// An attribute list with the readings telemetry needs. Claude Code writes
// some numbers as text ("duration_ms": "5") and some flags as text
// ("success": "true"), so the readers accept both forms.
class Attrs {
public:
    const AttrValue* find(std::string_view key) const;
    // Text values only.
    std::optional<std::string_view> text(std::string_view key) const;
    // A non-negative integer: an integer, a whole finite double, or decimal text.
    std::optional<std::uint64_t> u64(std::string_view key) const;
    // Any finite number: integer, double or numeric text.
    std::optional<double> f64(std::string_view key) const;
    // A bool, or the texts "true" and "false".
    std::optional<bool> flag(std::string_view key) const;

    std::vector<Attr> items;
};

struct LogRecordView {
    std::uint64_t time_unix_nano = 0;           // 0: unknown
    std::uint64_t observed_time_unix_nano = 0;  // 0: unknown
    std::string_view event_name;                // the record's own event name field, often empty
    AttrValue body;
    const Attrs* attributes = nullptr;
    const Attrs* resource = nullptr;  // the attributes of the record's resource
};

struct DataPointView {
    std::string_view metric;  // the metric's name
    enum class Temporality { Unspecified = 0, Delta = 1, Cumulative = 2 } temporality = Temporality::Unspecified;
    bool is_sum = false;  // a sum (else a gauge)
    std::uint64_t start_time_unix_nano = 0, time_unix_nano = 0;
    double value = 0;
    const Attrs* attributes = nullptr;
    const Attrs* resource = nullptr;
};

struct DecodeError {
    std::string message;  // where and what, e.g. "LogRecord field 6: wrong wire type"
};

using LogSink = std::function<void(const LogRecordView&)>;
using DataPointSink = std::function<void(const DataPointView&)>;

// ExportLogsServiceRequest: every log record, in order.
Result<Unit, DecodeError> decode_logs(std::string_view body, Encoding encoding, const LogSink& sink);
// ExportMetricsServiceRequest: every number data point of sums and gauges,
// in order (histograms and summaries are checked for framing and skipped).
Result<Unit, DecodeError> decode_metrics(std::string_view body, Encoding encoding, const DataPointSink& sink);
// ExportTraceServiceRequest: the number of spans (their attributes are
// checked like log attributes; nothing else is read).
Result<std::size_t, DecodeError> count_spans(std::string_view body, Encoding encoding);

// google.rpc.Status {code, message} in the encoding of the request, the
// body OTLP answers errors with.
std::string status_body(Encoding encoding, int code, std::string_view message);

}  // namespace tavri::server::telemetry
