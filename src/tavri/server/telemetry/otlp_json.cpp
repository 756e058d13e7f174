// The JSON encoding of OTLP export requests: the protobuf messages in the
// proto3 JSON mapping with lowerCamelCase member names, 64-bit integers as
// decimal text or numbers, enums as integers. A member that is null counts
// as absent; a member of the wrong kind is a fault.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tavri/core/number_text.h"
#include "tavri/core/json.h"
#include "tavri/server/store/json_limits.h"
#include "tavri/server/telemetry/otlp_decode.h"

namespace tavri::server::telemetry::detail {

namespace {

// Every fault in this file ends here; guarded at the json_* entry points catches the BadRequest
// and returns it as the DecodeError. Being noreturn lets the value readers end on a call to it.
[[noreturn]] void bad(const std::string& what) { throw BadRequest(what); }

// The member when present and not null.
const Json* member(const Json& obj, std::string_view key) {
    // A member set to null is treated exactly like a missing one.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Null when absent; when present it must be an array, else the fault reads like
// "ResourceLogs.scopeLogs must be an array".
const Json* array_member(const Json& obj, std::string_view key, const char* where) {
    const Json* m = member(obj, key);
    if (m != nullptr && !m->is_array()) bad(fmt::format("{}.{} must be an array", where, key));
    return m;
}

const Json* object_member(const Json& obj, std::string_view key, const char* where) {
    const Json* m = member(obj, key);
    if (m != nullptr && !m->is_object()) bad(fmt::format("{}.{} must be an object", where, key));
    return m;
}

void require_object(const Json& v, const char* where) {
    if (!v.is_object()) bad(fmt::format("{} must be an object", where));
}

// An empty view when absent; the view points into the parsed document and lives only as long as it
// does.
std::string_view text_member(const Json& obj, std::string_view key, const char* where) {
    const Json* m = member(obj, key);
    if (m == nullptr) return {};
    if (!m->is_string()) bad(fmt::format("{}.{} must be a string", where, key));
    return m->get_ref<const std::string&>();
}

// A 64-bit integer field: a JSON integer or its decimal text.
template <class T>
T integer_value(const Json& v, std::string_view key, const char* where) {
    // For an unsigned T a non-negative signed JSON integer is also taken; for a signed T an
    // unsigned one is taken only up to T's maximum, so 9223372036854775808 for int64 is a fault.
    if (v.is_number_integer()) {
        if constexpr (std::is_unsigned_v<T>) {
            if (v.is_number_unsigned()) return v.get<T>();
            if (v.get<std::int64_t>() >= 0) return static_cast<T>(v.get<std::int64_t>());
        } else {
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return v.get<T>();
        }
    } else if (v.is_string()) {
        // The whole text must be read as T: "1700000000000000000" is read, while "12 ", "1e3" or,
        // for an unsigned T, "-5" are faults.
        const std::string& s = v.get_ref<const std::string&>();
        T n{};
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    // Reached by floats such as 5.0, bools, out-of-range numbers and unreadable text.
    bad(fmt::format("{}.{} must be an integer", where, key));
}

template <class T>
T integer_member(const Json& obj, std::string_view key, const char* where) {
    const Json* m = member(obj, key);
    // Absent or null reads as 0.
    return m == nullptr ? T{} : integer_value<T>(*m, key, where);
}

// A double field: a JSON number, or the texts of the proto3 mapping.
double double_value(const Json& v, std::string_view key, const char* where) {
    // Any JSON number, integer or float, is accepted and converted to double.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // The three special texts come first; unlike Attrs::f64, non-finite values are kept here.
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
        if (auto d = parse_double(s)) return *d;
    }
    bad(fmt::format("{}.{} must be a number", where, key));
}

AttrValue any_value(const Json& v, std::size_t depth);

// With out null the list is only checked. Each element must be an object; a pair without a value
// keeps an Empty value, and duplicate keys are all kept, in order.
void key_values(const Json& list, std::size_t depth, Attrs* out, const char* where) {
    for (const Json& kv : list) {
        require_object(kv, where);
        Attr a;
        a.key = text_member(kv, "key", "KeyValue");
        // The pair's value sits at the list's own depth; only values inside arrays or key-value
        // lists go one deeper.
        if (const Json* value = member(kv, "value")) a.value = any_value(*value, depth);
        if (out != nullptr) out->items.push_back(a);
    }
}

void attributes(const Json& obj, std::string_view key, const char* where, Attrs* out) {
    // Top-level attribute lists count nesting from depth 0.
    if (const Json* list = array_member(obj, key, where)) key_values(*list, 0, out, where);
}

AttrValue any_value(const Json& v, std::size_t depth) {
    // Depths 0 through kMaxValueDepth pass, so a chain of 33 nested values is accepted and a 34th
    // level is refused.
    if (depth > kMaxValueDepth) bad(fmt::format("attribute value nested more than {} levels deep", kMaxValueDepth));
    require_object(v, "AnyValue");
    AttrValue out;
    // Only the first member present in this order is read: a value carrying both stringValue and
    // intValue is a String, and intValue is not checked. An object with none of them stays Empty.
    if (const Json* s = member(v, "stringValue")) {
        if (!s->is_string()) bad("AnyValue.stringValue must be a string");
        out.kind = AttrValue::Kind::String;
        out.text = s->get_ref<const std::string&>();
    } else if (const Json* b = member(v, "boolValue")) {
        if (!b->is_boolean()) bad("AnyValue.boolValue must be a boolean");
        out.kind = AttrValue::Kind::Bool;
        out.boolean = b->get<bool>();
    } else if (const Json* i = member(v, "intValue")) {
        out.kind = AttrValue::Kind::Int;
        out.integer = integer_value<std::int64_t>(*i, "intValue", "AnyValue");
    } else if (const Json* d = member(v, "doubleValue")) {
        out.kind = AttrValue::Kind::Double;
        out.number = double_value(*d, "doubleValue", "AnyValue");
    } else if (const Json* arr = object_member(v, "arrayValue", "AnyValue")) {
        // The array's items are checked one level deeper and then discarded; only the kind Other
        // is reported.
        if (const Json* values = array_member(*arr, "values", "ArrayValue"))
            for (const Json& item : *values) any_value(item, depth + 1);
        out.kind = AttrValue::Kind::Other;
    } else if (const Json* list = object_member(v, "kvlistValue", "AnyValue")) {
        if (const Json* values = array_member(*list, "values", "KeyValueList"))
            key_values(*values, depth + 1, nullptr, "KeyValueList");
        out.kind = AttrValue::Kind::Other;
    } else if (const Json* bytes = member(v, "bytesValue")) {
        // Only the member's kind is checked; the text itself is not decoded.
        if (!bytes->is_string()) bad("AnyValue.bytesValue must be a string");
        out.kind = AttrValue::Kind::Other;
    }
    return out;
}

// Parses the body: an object, nested within the server's JSON depth limit.
Json parse_request(std::string_view body) {
    // The raw text is checked against kMaxJsonDepth before Json::parse builds the document.
    if (!json_nesting_within(body, kMaxJsonDepth)) bad("request body is nested too deeply");
    // With exceptions off, a syntax error gives a discarded value instead of a parse exception,
    // which guarded would not catch since it catches only BadRequest.
    Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) bad("request body is not valid JSON");
    // The top level must be an object; an array or bare value is a fault.
    require_object(doc, "the request");
    return doc;
}

void resource_attrs(const Json& resource_entry, const char* where, Attrs& out) {
    // Cleared first so one resource's attributes never carry into the next; an entry with no
    // resource leaves the list empty.
    out.items.clear();
    if (const Json* res = object_member(resource_entry, "resource", where)) attributes(*res, "attributes", "Resource", &out);
}

void scope(const Json& scoped, const char* where) {
    // Scope name, version and attributes are checked for kind and then dropped.
    if (const Json* s = object_member(scoped, "scope", where)) {
        text_member(*s, "name", "InstrumentationScope");
        text_member(*s, "version", "InstrumentationScope");
        attributes(*s, "attributes", "InstrumentationScope", nullptr);
    }
}

// point arrives by value with metric, is_sum and resource set, so the temporality chosen here
// stays with this metric; attrs is one buffer reused for every point.
void number_points(const Json& data, const char* where, DataPointView point, Attrs& attrs, const DataPointSink& sink) {
    if (const Json* t = member(data, "aggregationTemporality")) {
        const auto n = integer_value<std::int64_t>(*t, "aggregationTemporality", where);
        // Values outside 0..2, negative or not, fall back to Unspecified: 7 gives Unspecified
        // rather than a fault.
        point.temporality = n >= 0 && n <= 2 ? static_cast<DataPointView::Temporality>(n)
                                             : DataPointView::Temporality::Unspecified;
    }
    const Json* points = array_member(data, "dataPoints", where);
    if (points == nullptr) return;
    for (const Json& p : *points) {
        require_object(p, "NumberDataPoint");
        // Cleared per point, so the sink sees only this point's attributes and must copy them to
        // keep them.
        attrs.items.clear();
        attributes(p, "attributes", "NumberDataPoint", &attrs);
        point.attributes = &attrs;
        point.start_time_unix_nano = integer_member<std::uint64_t>(p, "startTimeUnixNano", "NumberDataPoint");
        point.time_unix_nano = integer_member<std::uint64_t>(p, "timeUnixNano", "NumberDataPoint");
        // Reset because point is reused across iterations: a point with neither asDouble nor asInt
        // reports 0, not the previous point's value.
        point.value = 0;
        // When both are present asDouble wins and asInt is not checked.
        if (const Json* d = member(p, "asDouble"))
            point.value = double_value(*d, "asDouble", "NumberDataPoint");
        else if (const Json* i = member(p, "asInt"))
            point.value = static_cast<double>(integer_value<std::int64_t>(*i, "asInt", "NumberDataPoint"));
        sink(point);
    }
}

// The names of one signal's nesting: the request's array of resources,
// each resource's array of scoped lists, and each list's array of items.
struct Frame {
    // request, resource and scope are message names used in fault texts; resources, scopes and
    // items are the member names looked up.
    const char *request, *resources, *resource, *scopes, *scope, *items;
};

// Calls on_item(item, resource attributes) for every item of an export
// request, in order, checking the frame around them.
template <class OnItem>
void each_item(const Json& doc, const Frame& f, OnItem&& on_item) {
    // One buffer for every resource; the resource pointer the sink holds sees it refilled at the
    // next resource.
    Attrs res;
    const Json* resources = array_member(doc, f.resources, f.request);
    if (resources == nullptr) return;
    for (const Json& r : *resources) {
        require_object(r, f.resource);
        resource_attrs(r, f.resource, res);
        const Json* scopes = array_member(r, f.scopes, f.resource);
        // A resource with no scoped lists, or a scoped list with no items, is skipped without a
        // fault.
        if (scopes == nullptr) continue;
        for (const Json& sc : *scopes) {
            require_object(sc, f.scope);
            scope(sc, f.scope);
            const Json* items = array_member(sc, f.items, f.scope);
            if (items == nullptr) continue;
            for (const Json& item : *items) on_item(item, res);
        }
    }
}

}  // namespace

Result<Unit, DecodeError> json_logs(std::string_view body, const LogSink& sink) {
    return guarded<Unit>([&] {
        // The document is parsed inside guarded, so any BadRequest thrown below becomes this
        // call's error.
        const Json doc = parse_request(body);
        // Shared by every record and cleared before each, so a record's attributes are valid only
        // during its sink call.
        Attrs attrs;
        const Frame frame{"ExportLogsServiceRequest", "resourceLogs", "ResourceLogs", "scopeLogs", "ScopeLogs",
                          "logRecords"};
        each_item(doc, frame, [&](const Json& r, const Attrs& res) {
            require_object(r, "LogRecord");
            attrs.items.clear();
            LogRecordView rec;
            rec.time_unix_nano = integer_member<std::uint64_t>(r, "timeUnixNano", "LogRecord");
            rec.observed_time_unix_nano = integer_member<std::uint64_t>(r, "observedTimeUnixNano", "LogRecord");
            rec.event_name = text_member(r, "eventName", "LogRecord");
            // Without a body member the record's body stays Empty.
            if (const Json* b = member(r, "body")) rec.body = any_value(*b, 0);
            attributes(r, "attributes", "LogRecord", &attrs);
            rec.attributes = &attrs;
            rec.resource = &res;
            // The sink runs only after the whole record is checked, so a fault inside a record
            // stops the walk before it is delivered, though earlier records already were.
            sink(rec);
        });
        return Unit{};
    });
}

Result<Unit, DecodeError> json_metrics(std::string_view body, const DataPointSink& sink) {
    return guarded<Unit>([&] {
        const Json doc = parse_request(body);
        Attrs attrs;
        const Frame frame{"ExportMetricsServiceRequest", "resourceMetrics", "ResourceMetrics", "scopeMetrics",
                          "ScopeMetrics", "metrics"};
        // sum is looked at first and, when present, gauge is not read; other metric kinds such as
        // histograms are not looked at and produce no points.
        each_item(doc, frame, [&](const Json& m, const Attrs& res) {
            require_object(m, "Metric");
            DataPointView point;
            point.resource = &res;
            point.metric = text_member(m, "name", "Metric");
            if (const Json* sum = object_member(m, "sum", "Metric")) {
                point.is_sum = true;
                number_points(*sum, "Sum", point, attrs, sink);
            } else if (const Json* gauge = object_member(m, "gauge", "Metric")) {
                number_points(*gauge, "Gauge", point, attrs, sink);
            }
        });
        return Unit{};
    });
}

Result<std::size_t, DecodeError> json_spans(std::string_view body) {
    return guarded<std::size_t>([&] {
        const Json doc = parse_request(body);
        std::size_t n = 0;
        const Frame frame{"ExportTraceServiceRequest", "resourceSpans", "ResourceSpans", "scopeSpans", "ScopeSpans",
                          "spans"};
        // Each span counts once after it is checked to be an object with a well-formed attributes
        // list; its other members are not read.
        each_item(doc, frame, [&](const Json& sp, const Attrs&) {
            require_object(sp, "Span");
            attributes(sp, "attributes", "Span", nullptr);
            ++n;
        });
        return n;
    });
}

}  // namespace tavri::server::telemetry::detail
