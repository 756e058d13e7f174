/*
 * Turns batches of spans, log records and metric points into OTLP export request bodies, as
 * protobuf written with protozero or as OTLP/JSON, and reads a receiver's rejected count back from
 * its response. It also derives trace and span ids from a session id by hashing with FNV-1a and
 * then mixing, so the same session always yields the same ids. The three encode_* functions pass
 * their items, field numbers and JSON keys to encode_request, which builds the one resource and
 * one scope around them and calls back a per-signal item writer. encode_metrics first groups
 * points by name, so each group becomes one metric. Nothing here keeps state between calls.
 */
#include "tavri/server/export/otlp_encode.h"

#include <cmath>
#include <map>
#include <utility>

#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "tavri/core/json.h"

namespace tavri::server::exporting {

namespace {

// ---------------------------------------------------------------- ids

std::uint64_t mix(std::uint64_t z) {  // splitmix64 finaliser
    // These xor-shift and multiply rounds spread the FNV state across all 64 bits, so similar
    // session ids give unrelated ids.
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// h is the running state, so calls chain: span_id_for feeds the session's hash back in as the seed
// for the part.
std::uint64_t fnv1a(std::uint64_t h, std::string_view s) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // A separator, so ("ab", "c") and ("a", "bc") differ.
    h ^= 0xff;
    h *= 0x100000001b3ULL;
    return h;
}

// Big-endian: out[0] gets the most significant byte, e.g. v = 0x0102030405060708 gives bytes 01 02
// … 08, because i = 7 takes the low byte first and v shifts down each round.
void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

}  // namespace

TraceId trace_id_for(std::string_view session_id) {
    TraceId id{};
    // The two halves come from different seeds, and lo is also xored before mixing, so the 16
    // bytes are not one 8-byte value repeated.
    std::uint64_t hi = mix(fnv1a(0xcbf29ce484222325ULL, session_id));
    std::uint64_t lo = mix(fnv1a(0x84222325cbf29ce4ULL, session_id) ^ 0x5bd1e995ULL);
    // An all-zero trace id is invalid in W3C trace context and OTLP, so that one result is moved
    // to 1.
    if (hi == 0 && lo == 0) lo = 1;
    put_u64(id.data(), hi);
    put_u64(id.data() + 8, lo);
    return id;
}

SpanId span_id_for(std::string_view session_id, std::string_view part) {
    SpanId id{};
    // This uses the same seed as the trace id's high half, with the part hashed after the session;
    // fnv1a's separator keeps ("ab","c") apart from ("a","bc").
    std::uint64_t v = mix(fnv1a(fnv1a(0xcbf29ce484222325ULL, session_id), part));
    // Zero is replaced by 1 because an all-zero span id is invalid.
    put_u64(id.data(), v == 0 ? 1 : v);
    return id;
}

// Lowercase, high nibble first, two characters per byte: byte 0xa5 gives "a5", and n bytes give 2n
// characters.
std::string hex_id(const std::uint8_t* bytes, std::size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

const char* signal_name(Signal s) {
    switch (s) {
        case Signal::Traces: return "traces";
        case Signal::Logs: return "logs";
        case Signal::Metrics: return "metrics";
    }
    // Reached only for a value outside the three enumerators; it falls back to "traces".
    return "traces";
}

// Any value other than Protocol::Json gets the protobuf type.
const char* content_type(Protocol p) { return p == Protocol::Json ? "application/json" : "application/x-protobuf"; }

namespace {

using Writer = protozero::pbf_writer;

template <std::size_t N>
std::string id_bytes(const std::array<std::uint8_t, N>& id) {
    // Protobuf bytes fields carry the raw id; only the JSON form uses hex.
    return std::string(reinterpret_cast<const char*>(id.data()), N);
}

// ---------------------------------------------------------------- protobuf

void write_any_value(Writer& w, otlp::Field field, const AttributeValue& v) {
    // A nested pbf_writer opens a length-delimited submessage in w; protozero fills in its length
    // when the nested writer is destroyed at the end of this function.
    Writer any(w, field);
    std::visit(
        [&any](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The final else takes every alternative not matched above, so the variant's remaining
            // type must be accepted by add_double.
            if constexpr (std::is_same_v<T, std::string>) any.add_string(otlp::any_value::kStringValue, x);
            else if constexpr (std::is_same_v<T, bool>) any.add_bool(otlp::any_value::kBoolValue, x);
            else if constexpr (std::is_same_v<T, std::int64_t>) any.add_int64(otlp::any_value::kIntValue, x);
            else any.add_double(otlp::any_value::kDoubleValue, x);
        },
        v);
}

void write_attributes(Writer& w, otlp::Field field, const Attributes& attrs) {
    for (const Attribute& a : attrs) {
        // Each attribute is its own KeyValue entry under the same field number, which is how
        // protobuf encodes a repeated field.
        Writer kv(w, field);
        kv.add_string(otlp::key_value::kKey, a.key);
        write_any_value(kv, otlp::key_value::kValue, a.value);
    }
}

void write_resource(Writer& w, otlp::Field field, const Resource& r) {
    Writer res(w, field);
    write_attributes(res, otlp::resource::kAttributes, r.attributes);
}

void write_scope(Writer& w, otlp::Field field, const Scope& s) {
    Writer scope(w, field);
    scope.add_string(otlp::instrumentation_scope::kName, s.name);
    // An empty version is left out; a missing string field reads back as empty, so nothing is
    // lost.
    if (!s.version.empty()) scope.add_string(otlp::instrumentation_scope::kVersion, s.version);
}

void write_span(Writer& w, const SpanData& sp) {
    namespace f = otlp::span;
    // Each span is one entry of the repeated spans field of the enclosing ScopeSpans writer.
    Writer m(w, otlp::scope_spans::kSpans);
    m.add_bytes(f::kTraceId, id_bytes(sp.trace_id));
    m.add_bytes(f::kSpanId, id_bytes(sp.span_id));
    if (sp.parent_span_id) m.add_bytes(f::kParentSpanId, id_bytes(*sp.parent_span_id));
    m.add_string(f::kName, sp.name);
    m.add_enum(f::kKind, static_cast<std::int32_t>(sp.kind));
    m.add_fixed64(f::kStartTimeUnixNano, sp.start_ns);
    m.add_fixed64(f::kEndTimeUnixNano, sp.end_ns);
    write_attributes(m, f::kAttributes, sp.attributes);
    // Status is written only when set; an absent Status reads as code 0 (Unset).
    if (sp.status != otlp::StatusCode::Unset) {
        Writer st(m, f::kStatus);
        if (!sp.status_message.empty()) st.add_string(otlp::status::kMessage, sp.status_message);
        st.add_enum(otlp::status::kCode, static_cast<std::int32_t>(sp.status));
    }
    m.add_fixed32(f::kFlags, 0x1);  // sampled
}

void write_log(Writer& w, const LogData& l) {
    namespace f = otlp::log_record;
    Writer m(w, otlp::scope_logs::kLogRecords);
    m.add_fixed64(f::kTimeUnixNano, l.time_ns);
    m.add_enum(f::kSeverityNumber, static_cast<std::int32_t>(l.severity));
    m.add_string(f::kSeverityText, l.severity_text);
    // The body is wrapped in an AttributeValue so it goes through the same AnyValue writer as
    // attributes.
    write_any_value(m, f::kBody, AttributeValue{l.body});
    write_attributes(m, f::kAttributes, l.attributes);
    if (l.trace_id) m.add_bytes(f::kTraceId, id_bytes(*l.trace_id));
    if (l.span_id) m.add_bytes(f::kSpanId, id_bytes(*l.span_id));
    // There is no separate observed time, so the event time is sent for both here and in the JSON
    // form.
    m.add_fixed64(f::kObservedTimeUnixNano, l.time_ns);
    if (!l.event_name.empty()) m.add_string(f::kEventName, l.event_name);
}

void write_point(Writer& w, otlp::Field field, const MetricPoint& p) {
    namespace f = otlp::number_data_point;
    Writer dp(w, field);
    // Only Sum points carry a start time; gauges carry just the time of the point.
    if (p.kind == MetricPoint::Kind::Sum) dp.add_fixed64(f::kStartTimeUnixNano, p.start_ns);
    dp.add_fixed64(f::kTimeUnixNano, p.time_ns);
    // Integers go as sfixed64 (as_int); any other value is read as a double.
    if (const auto* i = std::get_if<std::int64_t>(&p.value)) dp.add_sfixed64(f::kAsInt, *i);
    else dp.add_double(f::kAsDouble, std::get<double>(p.value));
    write_attributes(dp, f::kAttributes, p.attributes);
}

// Points grouped by metric name, names in order of first appearance.
std::vector<std::vector<const MetricPoint*>> group_points(const std::vector<MetricPoint>& points) {
    std::vector<std::vector<const MetricPoint*>> groups;
    // Keys are views of the points' names, so the map is valid only while `points` lives. emplace
    // keeps an existing entry, so a repeated name reuses its group: names a, b, a give groups
    // [[a0, a2], [b1]].
    std::map<std::string_view, std::size_t> index;
    for (const MetricPoint& p : points) {
        auto [it, fresh] = index.emplace(p.name, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&p);
    }
    return groups;
}

// ---------------------------------------------------------------- OTLP/JSON

OrderedJson json_any_value(const AttributeValue& v) {
    return std::visit(
        [](const auto& x) -> OrderedJson {
            using T = std::decay_t<decltype(x)>;
            // OTLP/JSON writes 64-bit integers as decimal strings; doubles that are NaN or
            // infinite become 0.0 because JSON has no such numbers.
            if constexpr (std::is_same_v<T, std::string>) return OrderedJson{{"stringValue", x}};
            else if constexpr (std::is_same_v<T, bool>) return OrderedJson{{"boolValue", x}};
            else if constexpr (std::is_same_v<T, std::int64_t>) return OrderedJson{{"intValue", std::to_string(x)}};
            else return OrderedJson{{"doubleValue", std::isfinite(x) ? x : 0.0}};
        },
        v);
}

OrderedJson json_attributes(const Attributes& attrs) {
    OrderedJson out = OrderedJson::array();
    for (const Attribute& a : attrs) out.push_back(OrderedJson{{"key", a.key}, {"value", json_any_value(a.value)}});
    return out;
}

OrderedJson json_scope(const Scope& s) {
    OrderedJson scope{{"name", s.name}};
    if (!s.version.empty()) scope["version"] = s.version;
    return scope;
}

OrderedJson json_span(const SpanData& sp) {
    // OTLP/JSON ids are lowercase hex strings, not base64 as generic protobuf JSON would give.
    OrderedJson j{{"traceId", hex_id(sp.trace_id)}, {"spanId", hex_id(sp.span_id)}};
    if (sp.parent_span_id) j["parentSpanId"] = hex_id(*sp.parent_span_id);
    // Same sampled flag as the protobuf form, where it is fixed32 0x1.
    j["flags"] = 1;
    j["name"] = sp.name;
    j["kind"] = static_cast<int>(sp.kind);
    // 64-bit nanosecond times are decimal strings, as OTLP/JSON requires.
    j["startTimeUnixNano"] = std::to_string(sp.start_ns);
    j["endTimeUnixNano"] = std::to_string(sp.end_ns);
    j["attributes"] = json_attributes(sp.attributes);
    if (sp.status != otlp::StatusCode::Unset) {
        OrderedJson st = OrderedJson::object();
        if (!sp.status_message.empty()) st["message"] = sp.status_message;
        st["code"] = static_cast<int>(sp.status);
        j["status"] = std::move(st);
    }
    return j;
}

OrderedJson json_log(const LogData& l) {
    OrderedJson j{{"timeUnixNano", std::to_string(l.time_ns)},
                  {"observedTimeUnixNano", std::to_string(l.time_ns)},
                  {"severityNumber", static_cast<int>(l.severity)},
                  {"severityText", l.severity_text},
                  {"body", json_any_value(AttributeValue{l.body})},
                  {"attributes", json_attributes(l.attributes)}};
    if (l.trace_id) j["traceId"] = hex_id(*l.trace_id);
    if (l.span_id) j["spanId"] = hex_id(*l.span_id);
    if (!l.event_name.empty()) j["eventName"] = l.event_name;
    return j;
}

OrderedJson json_point(const MetricPoint& p) {
    OrderedJson j{{"attributes", json_attributes(p.attributes)}};
    if (p.kind == MetricPoint::Kind::Sum) j["startTimeUnixNano"] = std::to_string(p.start_ns);
    j["timeUnixNano"] = std::to_string(p.time_ns);
    if (const auto* i = std::get_if<std::int64_t>(&p.value)) j["asInt"] = std::to_string(*i);
    else {
        double d = std::get<double>(p.value);
        // A NaN or infinite double becomes 0.0, as in json_any_value.
        j["asDouble"] = std::isfinite(d) ? d : 0.0;
    }
    return j;
}

// The three signals share the layout of their Resource* and Scope* messages,
// so one writer serves them all.
static_assert(otlp::resource_spans::kResource == otlp::resource_logs::kResource &&
              otlp::resource_spans::kResource == otlp::resource_metrics::kResource);
static_assert(otlp::resource_spans::kSchemaUrl == otlp::resource_logs::kSchemaUrl &&
              otlp::resource_spans::kSchemaUrl == otlp::resource_metrics::kSchemaUrl);
static_assert(otlp::scope_spans::kScope == otlp::scope_logs::kScope &&
              otlp::scope_spans::kScope == otlp::scope_metrics::kScope);
static_assert(otlp::scope_spans::kSchemaUrl == otlp::scope_logs::kSchemaUrl &&
              otlp::scope_spans::kSchemaUrl == otlp::scope_metrics::kSchemaUrl);

// The JSON branch nests objects with the caller's keys; the protobuf branch nests writers with the
// caller's field numbers. Either way there is one resource and one scope, and the scope's
// schema_url is copied onto both levels when set.
template <class Item, class WriteProto, class WriteJson>
std::string encode_request(Protocol p, const Resource& r, const Scope& s, const std::vector<Item>& items,
                           otlp::Field resource_field, const char* resource_key, otlp::Field scope_field,
                           const char* scope_key, const char* items_key, WriteProto&& write_proto,
                           WriteJson&& write_json) {
    if (p == Protocol::Json) {
        OrderedJson scoped{{"scope", json_scope(s)}, {items_key, write_json(items)}};
        if (!s.schema_url.empty()) scoped["schemaUrl"] = s.schema_url;
        OrderedJson res{{"resource", OrderedJson{{"attributes", json_attributes(r.attributes)}}},
                        {scope_key, OrderedJson::array({std::move(scoped)})}};
        if (!s.schema_url.empty()) res["schemaUrl"] = s.schema_url;
        return OrderedJson{{resource_key, OrderedJson::array({std::move(res)})}}.dump();
    }
    std::string out;
    {
        Writer req(out);
        Writer res(req, resource_field);
        // The spans field numbers serve all three signals because the static_asserts above prove
        // they are equal.
        write_resource(res, otlp::resource_spans::kResource, r);
        {
            // scoped closes at the end of this block, before res writes its schema url, because
            // protozero does not allow writing to a parent while a child writer is still open.
            Writer scoped(res, scope_field);
            write_scope(scoped, otlp::scope_spans::kScope, s);
            write_proto(scoped, items);
            if (!s.schema_url.empty()) scoped.add_string(otlp::scope_spans::kSchemaUrl, s.schema_url);
        }
        if (!s.schema_url.empty()) res.add_string(otlp::resource_spans::kSchemaUrl, s.schema_url);
    }
    return out;
}

}  // namespace

// An empty vector still yields one resource and one scope, holding no spans.
std::string encode_traces(Protocol p, const Resource& r, const Scope& s, const std::vector<SpanData>& spans) {
    return encode_request(
        p, r, s, spans, otlp::export_trace_request::kResourceSpans, "resourceSpans", otlp::resource_spans::kScopeSpans,
        "scopeSpans", "spans",
        [](Writer& w, const std::vector<SpanData>& items) {
            for (const auto& sp : items) write_span(w, sp);
        },
        [](const std::vector<SpanData>& items) {
            OrderedJson a = OrderedJson::array();
            for (const auto& sp : items) a.push_back(json_span(sp));
            return a;
        });
}

std::string encode_logs(Protocol p, const Resource& r, const Scope& s, const std::vector<LogData>& logs) {
    return encode_request(
        p, r, s, logs, otlp::export_logs_request::kResourceLogs, "resourceLogs", otlp::resource_logs::kScopeLogs,
        "scopeLogs", "logRecords",
        [](Writer& w, const std::vector<LogData>& items) {
            for (const auto& l : items) write_log(w, l);
        },
        [](const std::vector<LogData>& items) {
            OrderedJson a = OrderedJson::array();
            for (const auto& l : items) a.push_back(json_log(l));
            return a;
        });
}

std::string encode_metrics(Protocol p, const Resource& r, const Scope& s, const std::vector<MetricPoint>& points) {
    // groups holds pointers into points, which lives for the whole call.
    const auto groups = group_points(points);
    return encode_request(
        p, r, s, groups, otlp::export_metrics_request::kResourceMetrics, "resourceMetrics",
        otlp::resource_metrics::kScopeMetrics, "scopeMetrics", "metrics",
        [](Writer& w, const std::vector<std::vector<const MetricPoint*>>& items) {
            for (const auto& group : items) {
                // front() is safe because group_points creates a group only when pushing a point
                // into it. Name, description, unit, kind and monotonic come from the first point;
                // later points with a different kind are still written under the first point's
                // type.
                const MetricPoint& first = *group.front();
                Writer m(w, otlp::scope_metrics::kMetrics);
                m.add_string(otlp::metric::kName, first.name);
                if (!first.description.empty()) m.add_string(otlp::metric::kDescription, first.description);
                if (!first.unit.empty()) m.add_string(otlp::metric::kUnit, first.unit);
                if (first.kind == MetricPoint::Kind::Gauge) {
                    Writer g(m, otlp::metric::kGauge);
                    for (const MetricPoint* p : group) write_point(g, otlp::gauge::kDataPoints, *p);
                } else {
                    Writer sm(m, otlp::metric::kSum);
                    for (const MetricPoint* p : group) write_point(sm, otlp::sum::kDataPoints, *p);
                    // Sums are always sent as cumulative.
                    sm.add_enum(otlp::sum::kAggregationTemporality,
                                static_cast<std::int32_t>(otlp::Temporality::Cumulative));
                    sm.add_bool(otlp::sum::kIsMonotonic, first.monotonic);
                }
            }
        },
        [](const std::vector<std::vector<const MetricPoint*>>& items) {
            OrderedJson a = OrderedJson::array();
            for (const auto& group : items) {
                const MetricPoint& first = *group.front();
                OrderedJson m{{"name", first.name}};
                if (!first.description.empty()) m["description"] = first.description;
                if (!first.unit.empty()) m["unit"] = first.unit;
                OrderedJson dps = OrderedJson::array();
                for (const MetricPoint* p : group) dps.push_back(json_point(*p));
                if (first.kind == MetricPoint::Kind::Gauge) {
                    m["gauge"] = OrderedJson{{"dataPoints", std::move(dps)}};
                } else {
                    m["sum"] = OrderedJson{{"dataPoints", std::move(dps)},
                                           {"aggregationTemporality", static_cast<int>(otlp::Temporality::Cumulative)},
                                           {"isMonotonic", first.monotonic}};
                }
                a.push_back(std::move(m));
            }
            return a;
        });
}

std::int64_t rejected_in_response(Protocol p, std::string_view body) {
    if (body.empty()) return 0;
    if (p == Protocol::Json) {
        // With exceptions off, a body that does not parse gives a value that is not an object, so
        // the result is 0.
        Json v = Json::parse(body, nullptr, false);
        const Json* ps = v.is_object() ? json_member(v, "partialSuccess") : nullptr;
        if (ps == nullptr || !ps->is_object()) return 0;
        // The first of these keys present decides; each response type carries only the one for its
        // signal.
        for (const char* key : {"rejectedSpans", "rejectedLogRecords", "rejectedDataPoints"}) {
            const Json* n = json_member(*ps, key);
            if (n == nullptr) continue;
            if (n->is_number_integer()) return n->get<std::int64_t>();
            if (n->is_string()) {
                try {
                    // OTLP/JSON may send the count as a decimal string; std::stoll reads its
                    // leading digits ("12x" gives 12), and text that does not start with a number
                    // gives 0.
                    return std::stoll(n->get<std::string>());
                } catch (...) {
                    return 0;
                }
            }
        }
        return 0;
    }
    try {
        protozero::pbf_reader response(body.data(), body.size());
        while (response.next()) {
            // A field whose tag or wire type does not match is skipped, not misread, so unknown
            // members of the response are passed over.
            if (response.tag() != otlp::export_response::kPartialSuccess ||
                response.wire_type() != protozero::pbf_wire_type::length_delimited) {
                response.skip();
                continue;
            }
            protozero::pbf_reader partial = response.get_message();
            while (partial.next()) {
                // Only a varint rejected count is accepted; error_message and other fields are
                // skipped.
                if (partial.tag() == otlp::export_response::kRejected &&
                    partial.wire_type() == protozero::pbf_wire_type::varint)
                    return partial.get_int64();
                partial.skip();
            }
        }
    } catch (const protozero::exception&) {
    }
    // A truncated or malformed body makes protozero throw; that is caught above and ends here as
    // 0.
    return 0;
}

}  // namespace tavri::server::exporting
