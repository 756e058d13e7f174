// The binary protobuf encoding of OTLP export requests, read with
// protozero. protozero checks framing (lengths, varints, wire type codes)
// and throws on a fault; whether a known field arrived with its own wire
// type is checked here, because protozero leaves that to assertions that
// release builds do not carry.
#include <stdexcept>

#include <fmt/format.h>
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>

#include "tavri/server/telemetry/otlp_decode.h"

namespace tavri::server::telemetry::detail {

namespace {

using protozero::pbf_wire_type;

// One message's fields, with the wire type of each field read checked.
class Fields {
public:
    // Reads the bytes in place with a protozero reader; message names the message in fault texts,
    // so it must outlive the object.
    Fields(std::string_view data, const char* message) : r_(data.data(), data.size()), message_(message) {}

    // Advances to the next field; protozero throws on a truncated tag or length, which
    // guarded_protobuf turns into a fault.
    bool next() { return r_.next(); }
    std::uint32_t field() const { return r_.tag(); }
    void skip() { r_.skip(); }

    // The view points into the request body and stays valid as long as the body does.
    std::string_view bytes() {
        expect(pbf_wire_type::length_delimited);
        auto v = r_.get_view();
        return {v.data(), v.size()};
    }
    std::uint64_t varint() {
        expect(pbf_wire_type::varint);
        return r_.get_uint64();
    }
    // Plain varint, not zigzag: a negative value arrives as a ten-byte two's complement varint.
    std::int64_t int64() {
        expect(pbf_wire_type::varint);
        return r_.get_int64();
    }
    std::uint64_t fixed64() {
        expect(pbf_wire_type::fixed64);
        return r_.get_fixed64();
    }
    // Fixed64 wire type read as a signed 64-bit value.
    std::int64_t sfixed64() {
        expect(pbf_wire_type::fixed64);
        return r_.get_sfixed64();
    }
    double float64() {
        expect(pbf_wire_type::fixed64);
        return r_.get_double();
    }

private:
    void expect(pbf_wire_type w) {
        // For example, LogRecord field 6 sent as a varint gives "LogRecord field 6: wrong wire
        // type"; without this the reader would decode the value as the wrong type.
        if (r_.wire_type() != w) throw BadRequest(fmt::format("{} field {}: wrong wire type", message_, field()));
    }

    protozero::pbf_reader r_;
    const char* message_;
};

AttrValue any_value(std::string_view data, std::size_t depth);

// KeyValue: the pair, or with `out` null only checked.
void key_value(std::string_view data, std::size_t depth, Attrs* out) {
    // A repeated key or value field overwrites the earlier one; a pair with no key gets an empty
    // key.
    Attr a;
    Fields f(data, "KeyValue");
    while (f.next()) {
        switch (f.field()) {
            case 1: a.key = f.bytes(); break;
            // The value is at the pair's own depth; only list and array contents go one deeper.
            case 2: a.value = any_value(f.bytes(), depth); break;
            default: f.skip();
        }
    }
    if (out != nullptr) out->items.push_back(a);
}

AttrValue any_value(std::string_view data, std::size_t depth) {
    // Depths 0 through kMaxValueDepth pass; the check comes before any field is read.
    if (depth > kMaxValueDepth) throw BadRequest(fmt::format("attribute value nested more than {} levels deep", kMaxValueDepth));
    AttrValue v;
    Fields f(data, "AnyValue");
    // Fields are read in wire order, so when several value fields appear the last one sets kind.
    while (f.next()) {
        switch (f.field()) {
            case 1:
                v.kind = AttrValue::Kind::String;
                v.text = f.bytes();
                break;
            case 2:
                v.kind = AttrValue::Kind::Bool;
                // Any nonzero varint counts as true.
                v.boolean = f.varint() != 0;
                break;
            case 3:
                v.kind = AttrValue::Kind::Int;
                v.integer = f.int64();
                break;
            case 4:
                v.kind = AttrValue::Kind::Double;
                v.number = f.float64();
                break;
            case 5: {  // ArrayValue {repeated AnyValue values = 1}
                // The array's items are checked one level deeper and discarded; only the kind
                // Other is kept.
                Fields arr(f.bytes(), "ArrayValue");
                while (arr.next()) {
                    if (arr.field() == 1)
                        any_value(arr.bytes(), depth + 1);
                    else
                        arr.skip();
                }
                v.kind = AttrValue::Kind::Other;
                break;
            }
            case 6: {  // KeyValueList {repeated KeyValue values = 1}
                Fields list(f.bytes(), "KeyValueList");
                while (list.next()) {
                    if (list.field() == 1)
                        key_value(list.bytes(), depth + 1, nullptr);
                    else
                        list.skip();
                }
                v.kind = AttrValue::Kind::Other;
                break;
            }
            case 7:
                // Read only to check the wire type; the bytes are discarded.
                f.bytes();
                v.kind = AttrValue::Kind::Other;
                break;
            default: f.skip();
        }
    }
    return v;
}

// Resource {repeated KeyValue attributes = 1}
void resource(std::string_view data, Attrs& out) {
    // Attributes are appended to out, which resource_of cleared; field 2 is checked to be a varint
    // and dropped.
    Fields f(data, "Resource");
    while (f.next()) {
        if (f.field() == 1)
            key_value(f.bytes(), 0, &out);
        else if (f.field() == 2)
            f.varint();
        else
            f.skip();
    }
}

// InstrumentationScope {name = 1, version = 2, attributes = 3}: checked only.
void scope(std::string_view data) {
    // Every known field is read only to check its wire type; nothing is kept.
    Fields f(data, "InstrumentationScope");
    while (f.next()) {
        switch (f.field()) {
            case 1:
            case 2: f.bytes(); break;
            case 3: key_value(f.bytes(), 0, nullptr); break;
            case 4: f.varint(); break;
            default: f.skip();
        }
    }
}

// The resource of a Resource* message (field 1), wherever it stands.
void resource_of(std::string_view data, const char* message, Attrs& out) {
    // Cleared once per resource message; if field 1 appears twice, both resources' attributes end
    // up appended in order.
    out.items.clear();
    Fields f(data, message);
    while (f.next()) {
        if (f.field() == 1)
            resource(f.bytes(), out);
        else
            f.skip();
    }
}

// ---- logs ----

void log_record(std::string_view data, const Attrs& res, Attrs& attrs, const LogSink& sink) {
    // attrs is shared by every record of the request, so the previous record's attributes are gone
    // once this one is filled.
    attrs.items.clear();
    LogRecordView rec;
    rec.attributes = &attrs;
    rec.resource = &res;
    Fields f(data, "LogRecord");
    // Unlisted fields are skipped; the known fields that are not kept are still read so their wire
    // types are checked.
    while (f.next()) {
        switch (f.field()) {
            case 1: rec.time_unix_nano = f.fixed64(); break;
            case 11: rec.observed_time_unix_nano = f.fixed64(); break;
            case 2: f.varint(); break;
            case 3: f.bytes(); break;
            case 5: rec.body = any_value(f.bytes(), 0); break;
            case 6: key_value(f.bytes(), 0, &attrs); break;
            case 7: f.varint(); break;
            case 9:
            case 10: f.bytes(); break;
            case 12: rec.event_name = f.bytes(); break;
            default: f.skip();
        }
    }
    // The sink runs only after the whole record is read, so a fault inside a record stops the walk
    // before it is delivered, though earlier records already were.
    sink(rec);
}

void scope_logs(std::string_view data, const Attrs& res, Attrs& attrs, const LogSink& sink) {
    Fields f(data, "ScopeLogs");
    while (f.next()) {
        switch (f.field()) {
            case 1: scope(f.bytes()); break;
            case 2: log_record(f.bytes(), res, attrs, sink); break;
            case 3: f.bytes(); break;
            default: f.skip();
        }
    }
}

// ---- metrics ----

void number_point(std::string_view data, DataPointView point, Attrs& attrs, const DataPointSink& sink) {
    // point is a copy holding the metric name, kind, temporality and resource; each data point
    // starts from it, so times and value never carry over from the previous point.
    attrs.items.clear();
    point.attributes = &attrs;
    Fields f(data, "NumberDataPoint");
    while (f.next()) {
        switch (f.field()) {
            case 7: key_value(f.bytes(), 0, &attrs); break;
            case 2: point.start_time_unix_nano = f.fixed64(); break;
            case 3: point.time_unix_nano = f.fixed64(); break;
            // Fields 4 and 6 both set value; whichever comes later in the bytes wins.
            case 4: point.value = f.float64(); break;
            case 6: point.value = static_cast<double>(f.sfixed64()); break;
            case 5: f.bytes(); break;
            case 8: f.varint(); break;
            default: f.skip();
        }
    }
    sink(point);
}

// Gauge {data_points = 1} and Sum {data_points = 1, temporality = 2,
// is_monotonic = 3}: the temporality may follow the points, so it is read
// first.
void number_points(std::string_view data, bool sum, DataPointView point, Attrs& attrs, const DataPointSink& sink) {
    const char* name = sum ? "Sum" : "Gauge";
    point.is_sum = sum;
    if (sum) {
        // A first pass reads only the temporality: a Sum whose field 2 (value 1) follows three
        // points still delivers all three as Delta.
        Fields f(data, name);
        while (f.next()) {
            if (f.field() == 2) {
                const std::uint64_t t = f.varint();
                // Values above 2 fall back to Unspecified instead of being a fault.
                point.temporality = t <= 2 ? static_cast<DataPointView::Temporality>(t)
                                           : DataPointView::Temporality::Unspecified;
            } else if (f.field() == 3) {
                f.varint();
            } else {
                f.skip();
            }
        }
    }
    // The second pass delivers every point with the settled metric fields; a Gauge comes straight
    // here.
    Fields f(data, name);
    while (f.next()) {
        if (f.field() == 1)
            number_point(f.bytes(), point, attrs, sink);
        else
            f.skip();
    }
}

void metric(std::string_view data, const Attrs& res, Attrs& attrs, const DataPointSink& sink) {
    DataPointView point;
    point.resource = &res;
    {
        // The name is read in its own pass so that points get it even when field 1 follows the
        // data fields.
        Fields f(data, "Metric");
        while (f.next()) {
            if (f.field() == 1)
                point.metric = f.bytes();
            else
                f.skip();
        }
    }
    // The second pass delivers the points and checks the wire types of the other known fields.
    Fields f(data, "Metric");
    while (f.next()) {
        switch (f.field()) {
            case 1:
            case 2:
            case 3: f.bytes(); break;
            case 5: number_points(f.bytes(), false, point, attrs, sink); break;
            case 7: number_points(f.bytes(), true, point, attrs, sink); break;
            case 9:
            case 10:
            case 11: f.bytes(); break;  // histograms and summaries: not read
            // Field 12 holds key-value pairs, checked and dropped.
            case 12: key_value(f.bytes(), 0, nullptr); break;
            default: f.skip();
        }
    }
}

void scope_metrics(std::string_view data, const Attrs& res, Attrs& attrs, const DataPointSink& sink) {
    Fields f(data, "ScopeMetrics");
    while (f.next()) {
        switch (f.field()) {
            case 1: scope(f.bytes()); break;
            case 2: metric(f.bytes(), res, attrs, sink); break;
            case 3: f.bytes(); break;
            default: f.skip();
        }
    }
}

// ---- traces ----

// Span events (3) and links (4) carry attributes too.
void attributes_at(std::string_view data, const char* message, std::uint32_t attributes_field) {
    // Reads only the one attributes field, checked and dropped; all other fields are skipped.
    Fields f(data, message);
    while (f.next()) {
        if (f.field() == attributes_field)
            key_value(f.bytes(), 0, nullptr);
        else
            f.skip();
    }
}

void span(std::string_view data) {
    Fields f(data, "Span");
    while (f.next()) {
        switch (f.field()) {
            // Only attribute lists are read: field 9 directly, and those inside each event (field
            // 11) and link (field 13).
            case 9: key_value(f.bytes(), 0, nullptr); break;
            case 11: attributes_at(f.bytes(), "Span.Event", 3); break;
            case 13: attributes_at(f.bytes(), "Span.Link", 4); break;
            default: f.skip();
        }
    }
}

std::size_t scope_spans(std::string_view data) {
    std::size_t n = 0;
    Fields f(data, "ScopeSpans");
    while (f.next()) {
        switch (f.field()) {
            case 1: scope(f.bytes()); break;
            // Each field 2 entry counts as one span once its attribute lists pass the checks.
            case 2:
                span(f.bytes());
                ++n;
                break;
            case 3: f.bytes(); break;
            default: f.skip();
        }
    }
    return n;
}

// The three export requests share one frame: resources (field 1), each
// with its own attributes (field 1 of the resource message) and scoped
// lists (field 2). Calls on_scope(scoped bytes, resource attributes) for
// each scoped list, in order.
template <class OnScope>
void each_scope(std::string_view body, const char* request, const char* resource, OnScope&& on_scope) {
    // One buffer reused for every resource; the resource pointer a sink holds sees it refilled at
    // the next one.
    Attrs res;
    Fields req(body, request);
    while (req.next()) {
        if (req.field() != 1) {
            req.skip();
            continue;
        }
        const std::string_view resource_message = req.bytes();
        // A first pass gathers the resource attributes, so scoped lists in field 2 see them even
        // when field 1 comes after them.
        resource_of(resource_message, resource, res);
        Fields f(resource_message, resource);
        while (f.next()) {
            switch (f.field()) {
                // Field 1 was already parsed by resource_of; here it is only checked to be
                // length-delimited.
                case 1: f.bytes(); break;
                case 2: on_scope(f.bytes(), res); break;
                case 3: f.bytes(); break;
                default: f.skip();
            }
        }
    }
}

// Runs `walk`, with protozero's framing faults as BadRequest.
template <class T, class Walk>
Result<T, DecodeError> guarded_protobuf(Walk&& walk) {
    // Only protozero::exception is translated; any other exception that is not a BadRequest, such
    // as one thrown by a sink, leaves the decoder unchanged.
    return guarded<T>([&]() -> T {
        try {
            return walk();
        } catch (const protozero::exception& e) {
            throw BadRequest(fmt::format("malformed protobuf: {}", e.what()));
        }
    });
}

}  // namespace

Result<Unit, DecodeError> protobuf_logs(std::string_view body, const LogSink& sink) {
    return guarded_protobuf<Unit>([&] {
        // One attribute buffer serves every log record of the request.
        Attrs attrs;
        each_scope(body, "ExportLogsServiceRequest", "ResourceLogs",
                   [&](std::string_view scoped, const Attrs& res) { scope_logs(scoped, res, attrs, sink); });
        return Unit{};
    });
}

Result<Unit, DecodeError> protobuf_metrics(std::string_view body, const DataPointSink& sink) {
    return guarded_protobuf<Unit>([&] {
        Attrs attrs;
        each_scope(body, "ExportMetricsServiceRequest", "ResourceMetrics",
                   [&](std::string_view scoped, const Attrs& res) { scope_metrics(scoped, res, attrs, sink); });
        return Unit{};
    });
}

Result<std::size_t, DecodeError> protobuf_spans(std::string_view body) {
    return guarded_protobuf<std::size_t>([&] {
        std::size_t n = 0;
        // The span counts of all scoped lists under all resources are summed.
        each_scope(body, "ExportTraceServiceRequest", "ResourceSpans",
                   [&](std::string_view scoped, const Attrs&) { n += scope_spans(scoped); });
        return n;
    });
}

}  // namespace tavri::server::telemetry::detail
