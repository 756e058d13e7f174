// The OpenTelemetry export's pure parts: the OTLP encoders (protobuf read
// back with protozero's reader, OTLP/JSON member names), stable ids, gzip,
// endpoint and header parsing, the settings record and its file form, and
// the span builder over hook notes and session records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "tavri/core/json.h"
#include "tavri/server/app/app.h"
#include "tavri/server/export/gzip.h"
#include "tavri/server/export/http_post.h"
#include "tavri/server/export/otel_config.h"
#include "tavri/server/export/otlp_encode.h"
#include "tavri/server/export/otlp_fields.h"
#include "tavri/server/export/span_builder.h"
#include "tavri/server/store/store.h"
#include "tavri/server/telemetry/records.h"
#include "test_files.h"

using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::exporting;

namespace {

Timestamp at(int secs) { return Timestamp{} + std::chrono::seconds(1700000000 + secs); }
std::uint64_t ns(int secs) { return static_cast<std::uint64_t>(1700000000 + secs) * 1'000'000'000ULL; }

// A protobuf message read into field number -> raw values (length-
// delimited fields as their bytes, varints and fixed values as numbers).
struct Fields {
    std::multimap<std::uint32_t, std::string> bytes;
    std::multimap<std::uint32_t, std::uint64_t> numbers;
    std::string one(std::uint32_t f) const {
        auto it = bytes.find(f);
        return it == bytes.end() ? std::string() : it->second;
    }
    std::vector<std::string> all(std::uint32_t f) const {
        std::vector<std::string> out;
        for (auto [it, end] = bytes.equal_range(f); it != end; ++it) out.push_back(it->second);
        return out;
    }
    std::uint64_t num(std::uint32_t f) const {
        auto it = numbers.find(f);
        return it == numbers.end() ? ~0ULL : it->second;
    }
};

Fields read_fields(const std::string& data) {
    Fields out;
    protozero::pbf_reader r(data);
    while (r.next()) {
        // The tag before the value: reading a value clears it where
        // assertions are on (builds without NDEBUG).
        const std::uint32_t tag = r.tag();
        switch (r.wire_type()) {
            case protozero::pbf_wire_type::length_delimited: {
                auto v = r.get_view();
                out.bytes.emplace(tag, std::string(v.data(), v.size()));
                break;
            }
            case protozero::pbf_wire_type::varint: out.numbers.emplace(tag, r.get_uint64()); break;
            case protozero::pbf_wire_type::fixed64: out.numbers.emplace(tag, r.get_fixed64()); break;
            case protozero::pbf_wire_type::fixed32: out.numbers.emplace(tag, r.get_fixed32()); break;
            default: r.skip();
        }
    }
    return out;
}

// The attributes of a message (repeated KeyValue at `field`) as key -> the
// AnyValue's fields.
std::map<std::string, Fields> attributes(const Fields& m, std::uint32_t field) {
    std::map<std::string, Fields> out;
    for (const auto& kv : m.all(field)) {
        Fields f = read_fields(kv);
        out[f.one(otlp::key_value::kKey)] = read_fields(f.one(otlp::key_value::kValue));
    }
    return out;
}

SpanData sample_span() {
    SpanData sp;
    sp.trace_id = trace_id_for("s1");
    sp.span_id = span_id_for("s1", "tool:toolu_1");
    sp.parent_span_id = span_id_for("s1", "invoke_agent");
    sp.name = "execute_tool Read";
    sp.start_ns = ns(1);
    sp.end_ns = ns(2);
    sp.attributes = {{"gen_ai.tool.name", std::string("Read")},
                     {"n", std::int64_t{-5}},
                     {"ok", true},
                     {"x", 0.25}};
    sp.status = otlp::StatusCode::Error;
    sp.status_message = "boom";
    return sp;
}

HookNote tool_note(HookNote::Kind kind, std::string tool, std::string id, int secs) {
    HookNote n;
    n.session_id = "s1";
    n.kind = kind;
    n.tool = std::move(tool);
    n.tool_call_id = std::move(id);
    n.time = at(secs);
    return n;
}

}  // namespace

TEST(ExportEncode, TracesProtobufCarriesEveryFieldAtItsNumber) {
    const Resource res = make_resource({});
    const std::string body = encode_traces(Protocol::Protobuf, res, make_scope(), {sample_span()});
    const Fields req = read_fields(body);
    const Fields rs = read_fields(req.one(otlp::export_trace_request::kResourceSpans));
    EXPECT_EQ(rs.one(otlp::resource_spans::kSchemaUrl), kSchemaUrl);
    const auto res_attrs = attributes(read_fields(rs.one(otlp::resource_spans::kResource)), otlp::resource::kAttributes);
    EXPECT_EQ(res_attrs.at("service.name").one(otlp::any_value::kStringValue), "tavri");
    EXPECT_TRUE(res_attrs.count("host.name"));
    EXPECT_FALSE(res_attrs.count("user.name"));  // only when asked for
    // Asked for: the name the Env carries, not the process's.
    const Resource named = make_resource("ana");
    EXPECT_EQ(std::count_if(named.attributes.begin(), named.attributes.end(),
                            [](const auto& a) { return a.key == "user.name" && a.value == AttributeValue(std::string("ana")); }),
              1);

    const Fields ss = read_fields(rs.one(otlp::resource_spans::kScopeSpans));
    EXPECT_EQ(read_fields(ss.one(otlp::scope_spans::kScope)).one(otlp::instrumentation_scope::kName), "tavri");
    const Fields span = read_fields(ss.one(otlp::scope_spans::kSpans));
    const SpanData want = sample_span();
    EXPECT_EQ(span.one(otlp::span::kTraceId), std::string(reinterpret_cast<const char*>(want.trace_id.data()), 16));
    EXPECT_EQ(span.one(otlp::span::kSpanId).size(), 8u);
    EXPECT_EQ(span.one(otlp::span::kParentSpanId),
              std::string(reinterpret_cast<const char*>(want.parent_span_id->data()), 8));
    EXPECT_EQ(span.one(otlp::span::kName), "execute_tool Read");
    EXPECT_EQ(span.num(otlp::span::kKind), 1u);  // INTERNAL
    EXPECT_EQ(span.num(otlp::span::kStartTimeUnixNano), ns(1));
    EXPECT_EQ(span.num(otlp::span::kEndTimeUnixNano), ns(2));
    const auto attrs = attributes(span, otlp::span::kAttributes);
    EXPECT_EQ(attrs.at("gen_ai.tool.name").one(otlp::any_value::kStringValue), "Read");
    EXPECT_EQ(static_cast<std::int64_t>(attrs.at("n").num(otlp::any_value::kIntValue)), -5);
    EXPECT_EQ(attrs.at("ok").num(otlp::any_value::kBoolValue), 1u);
    const std::uint64_t bits = attrs.at("x").num(otlp::any_value::kDoubleValue);
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    EXPECT_EQ(x, 0.25);
    const Fields status = read_fields(span.one(otlp::span::kStatus));
    EXPECT_EQ(status.num(otlp::status::kCode), 2u);
    EXPECT_EQ(status.one(otlp::status::kMessage), "boom");
}

TEST(ExportEncode, LogsAndMetricsProtobuf) {
    LogData l;
    l.time_ns = ns(3);
    l.severity = otlp::Severity::Warn;
    l.severity_text = "Warning";
    l.event_name = "tavri.finding";
    l.body = "loop";
    l.trace_id = trace_id_for("s1");
    const Fields lreq = read_fields(encode_logs(Protocol::Protobuf, {}, make_scope(), {l}));
    const Fields sl = read_fields(read_fields(lreq.one(otlp::export_logs_request::kResourceLogs)).one(otlp::resource_logs::kScopeLogs));
    const Fields rec = read_fields(sl.one(otlp::scope_logs::kLogRecords));
    EXPECT_EQ(rec.num(otlp::log_record::kSeverityNumber), 13u);
    EXPECT_EQ(rec.one(otlp::log_record::kSeverityText), "Warning");
    EXPECT_EQ(rec.one(otlp::log_record::kEventName), "tavri.finding");
    EXPECT_EQ(read_fields(rec.one(otlp::log_record::kBody)).one(otlp::any_value::kStringValue), "loop");
    EXPECT_EQ(rec.one(otlp::log_record::kTraceId).size(), 16u);
    EXPECT_EQ(rec.num(otlp::log_record::kTimeUnixNano), ns(3));

    // Two points of one metric and one gauge: two metrics, points grouped.
    MetricPoint a{"tavri.session.tokens", "", "{token}", MetricPoint::Kind::Sum, true, std::int64_t{7}, ns(0), ns(5), {}};
    MetricPoint b = a;
    b.value = std::int64_t{9};
    MetricPoint g{"tavri.session.health", "", "1", MetricPoint::Kind::Gauge, false, 0.5, ns(0), ns(5), {}};
    const Fields mreq = read_fields(encode_metrics(Protocol::Protobuf, {}, make_scope(), {a, g, b}));
    const Fields sm = read_fields(read_fields(mreq.one(otlp::export_metrics_request::kResourceMetrics)).one(otlp::resource_metrics::kScopeMetrics));
    const auto metrics = sm.all(otlp::scope_metrics::kMetrics);
    ASSERT_EQ(metrics.size(), 2u);
    const Fields tokens = read_fields(metrics[0]);
    EXPECT_EQ(tokens.one(otlp::metric::kName), "tavri.session.tokens");
    const Fields sum = read_fields(tokens.one(otlp::metric::kSum));
    EXPECT_EQ(sum.num(otlp::sum::kAggregationTemporality), 2u);  // cumulative
    EXPECT_EQ(sum.num(otlp::sum::kIsMonotonic), 1u);
    const auto points = sum.all(otlp::sum::kDataPoints);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(read_fields(points[1]).num(otlp::number_data_point::kAsInt), 9u);
    EXPECT_EQ(read_fields(points[0]).num(otlp::number_data_point::kStartTimeUnixNano), ns(0));
    const Fields health = read_fields(metrics[1]);
    EXPECT_FALSE(health.one(otlp::metric::kGauge).empty());
}

TEST(ExportEncode, JsonFollowsTheOtlpJsonMapping) {
    const Json traces = Json::parse(encode_traces(Protocol::Json, make_resource({}), make_scope(), {sample_span()}));
    const Json& span = traces["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
    EXPECT_EQ(span["traceId"], hex_id(trace_id_for("s1")));
    EXPECT_EQ(span["traceId"].get<std::string>().size(), 32u);
    EXPECT_EQ(span["startTimeUnixNano"], std::to_string(ns(1)));  // 64-bit integers as text
    EXPECT_EQ(span["kind"], 1);
    EXPECT_EQ(span["status"]["code"], 2);
    EXPECT_EQ(span["attributes"][1]["value"]["intValue"], "-5");
    EXPECT_EQ(traces["resourceSpans"][0]["schemaUrl"], kSchemaUrl);

    MetricPoint p{"m", "", "1", MetricPoint::Kind::Sum, true, std::int64_t{3}, ns(0), ns(1), {}};
    const Json metrics = Json::parse(encode_metrics(Protocol::Json, {}, make_scope(), {p}));
    const Json& m = metrics["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0];
    EXPECT_EQ(m["sum"]["aggregationTemporality"], 2);
    EXPECT_EQ(m["sum"]["dataPoints"][0]["asInt"], "3");
}

TEST(ExportEncode, RejectedCountsAreReadFromBothAnswerForms) {
    std::string pb;
    {
        protozero::pbf_writer w(pb);
        protozero::pbf_writer partial(w, otlp::export_response::kPartialSuccess);
        partial.add_int64(otlp::export_response::kRejected, 4);
        partial.add_string(otlp::export_response::kErrorMessage, "too old");
    }
    EXPECT_EQ(rejected_in_response(Protocol::Protobuf, pb), 4);
    EXPECT_EQ(rejected_in_response(Protocol::Protobuf, ""), 0);
    EXPECT_EQ(rejected_in_response(Protocol::Protobuf, "\xff\xff\xff"), 0);
    EXPECT_EQ(rejected_in_response(Protocol::Json, R"({"partialSuccess":{"rejectedSpans":"2"}})"), 2);
    EXPECT_EQ(rejected_in_response(Protocol::Json, R"({"partialSuccess":{}})"), 0);
    EXPECT_EQ(rejected_in_response(Protocol::Json, "not json"), 0);
}

TEST(ExportIds, StableDistinctAndNeverZero) {
    EXPECT_EQ(trace_id_for("s1"), trace_id_for("s1"));
    EXPECT_NE(trace_id_for("s1"), trace_id_for("s2"));
    EXPECT_NE(span_id_for("s1", "a"), span_id_for("s1", "b"));
    EXPECT_NE(span_id_for("s1", "ab"), span_id_for("s1a", "b"));
    EXPECT_NE(trace_id_for(""), TraceId{});
    EXPECT_EQ(hex_id(std::array<std::uint8_t, 2>{0x0f, 0xa0}), "0fa0");
}

TEST(ExportGzip, RoundTripsAndRefusesDamage) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data += "span " + std::to_string(i % 17) + "\n";
    auto z = gzip_compress(data);
    ASSERT_TRUE(z);
    EXPECT_LT(z->size(), data.size() / 5);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);  // the gzip magic
    EXPECT_EQ(gzip_decompress(*z), data);
    EXPECT_FALSE(gzip_decompress(z->substr(0, z->size() / 2)));
    EXPECT_FALSE(gzip_decompress(*z, 100));  // larger than allowed
}

TEST(ExportEndpoint, ParsesAndRefuses) {
    struct Case {
        const char* url;
        const char* host;
        unsigned port;
        const char* base;
    };
    for (const Case& c : {Case{"http://127.0.0.1:4318", "127.0.0.1", 4318, ""},
                          Case{"HTTP://collector.internal", "collector.internal", 80, ""},
                          Case{"http://gw:4318/otlp/", "gw", 4318, "/otlp"},
                          Case{"http://[::1]:4318", "::1", 4318, ""}}) {
        auto ep = parse_endpoint(c.url);
        ASSERT_TRUE(ep.ok()) << c.url << ": " << ep.error();
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->base_path, c.base);
    }
    EXPECT_EQ(parse_endpoint("http://gw:4318/otlp")->signal_path("traces"), "/otlp/v1/traces");
    EXPECT_EQ(parse_endpoint("http://[::1]:9")->url(), "http://[::1]:9");
    for (const char* bad : {"", "https://gw:4318", "gw:4318", "http://", "http://user:pw@gw:4318",
                            "http://gw:0", "http://gw:70000", "http://gw:x", "http://g w", "http://gw/?a=1",
                            "http://gw:4318\r\nX: y", "http://[::1"})
        EXPECT_FALSE(parse_endpoint(bad).ok()) << bad;
    EXPECT_NE(parse_endpoint("https://gw").error().find("https"), std::string::npos);
}

TEST(ExportConfig, UpdatesValidateAndMaskHeaders) {
    OtelConfig c;
    auto on = apply_config_update(c, Json{{"enabled", true},
                                          {"endpoint", " http://127.0.0.1:4318 "},
                                          {"batch_size", 5},
                                          {"headers", {{"Authorization", "Bearer abc"}, {"X-Team", "${env:TEAM_KEY}"}}}});
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_TRUE(on->enabled);
    EXPECT_EQ(on->endpoint, "http://127.0.0.1:4318");
    EXPECT_EQ(on->batch_size, 5u);
    const Json shown = config_to_json(*on);
    EXPECT_EQ(shown["headers"]["Authorization"], kMaskedValue);
    EXPECT_EQ(shown["headers"]["X-Team"], "${env:TEAM_KEY}");  // a reference is no secret
    EXPECT_EQ(shown.dump().find("abc"), std::string::npos);

    // The masked value sent back keeps the header; wrong types count as missing.
    auto again = apply_config_update(*on, Json{{"headers", {{"Authorization", kMaskedValue}}},
                                               {"batch_size", "many"},
                                               {"enabled", "yes"}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->headers.at("Authorization"), "Bearer abc");
    EXPECT_EQ(again->batch_size, 5u);
    EXPECT_TRUE(again->enabled);

    struct Bad {
        Json body;
        const char* says;
    };
    for (const Bad& b : {Bad{Json::array(), "object"},
                         Bad{Json{{"batch_size", 0}}, "batch_size"},
                         Bad{Json{{"flush_interval_secs", 999999}}, "flush_interval_secs"},
                         Bad{Json{{"max_queue_size", -1}}, "max_queue_size"},
                         Bad{Json{{"endpoint", "https://x"}}, "endpoint"},
                         Bad{Json{{"protocol", "grpc"}}, "protocol"},
                         Bad{Json{{"compression", "zstd"}}, "compression"},
                         Bad{Json{{"headers", {{"Content-Type", "x"}}}}, "Content-Type"},
                         Bad{Json{{"headers", {{"X-A", "a\r\nInjected: 1"}}}}, "line break"},
                         Bad{Json{{"headers", {{"X-New", kMaskedValue}}}}, "no value"},
                         Bad{Json{{"enabled", true}, {"endpoint", ""}}, "endpoint is needed"}}) {
        auto r = apply_config_update(c, b.body);
        ASSERT_FALSE(r.ok()) << b.body.dump();
        EXPECT_NE(r.error().find(b.says), std::string::npos) << r.error();
    }
}

TEST(ExportConfig, FileKeepsNoPlainHeaderValue) {
    OtelConfig c;
    c.enabled = true;
    c.endpoint = "http://127.0.0.1:4318";
    c.protocol = Protocol::Json;
    c.flush_interval_secs = 2;
    c.headers = {{"Authorization", "Bearer s3cr3t-value"}, {"X-Key", "${env:TAVRI_TEST_EXPORT_KEY}"}};
    const auto dir = std::filesystem::temp_directory_path() / ("tavri-export-test-" + std::to_string(::getpid()));
    const auto file = dir / "export.json";
    ASSERT_TRUE(save_config(c, file).ok());
    const std::string text = tavri::testing::read_file(file);  // (closed again: Windows removes no open file)
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    const OtelConfig back = load_config(file);
    EXPECT_TRUE(back.enabled);
    EXPECT_EQ(back.endpoint, c.endpoint);
    EXPECT_EQ(back.protocol, Protocol::Json);
    EXPECT_EQ(back.flush_interval_secs, 2u);
    EXPECT_EQ(back.headers.at("Authorization"), "");  // named, value to be given again
    EXPECT_EQ(back.headers.at("X-Key"), "${env:TAVRI_TEST_EXPORT_KEY}");
    EXPECT_TRUE(config_to_json(back)["headers"]["Authorization"].is_null());

    std::vector<std::string> missing;
    const HeaderList sent = resolve_headers(back, tavri::Env::at(dir, {{"TAVRI_TEST_EXPORT_KEY", "k-1"}}), &missing);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"X-Key", "k-1"}));
    EXPECT_EQ(missing, std::vector<std::string>{"Authorization"});

    // A damaged file leaves the export off.
    { std::ofstream(file) << "{not json"; }
    EXPECT_EQ(load_config(file), OtelConfig{});
    std::filesystem::remove_all(dir);
}

TEST(ExportConfig, HeaderListsAndStartupSettings) {
    auto h = parse_header_list(" Authorization = Bearer%20abc , x-team=a=b ,");
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->at("Authorization"), "Bearer abc");
    EXPECT_EQ(h->at("x-team"), "a=b");
    EXPECT_FALSE(parse_header_list("novalue").ok());
    EXPECT_FALSE(parse_header_list("Host=x").ok());

    OtelConfig kept;
    kept.batch_size = 7;
    auto c = apply_startup(kept, StartupExport{"http://127.0.0.1:4318", std::map<std::string, std::string>{{"A", "b"}}});
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->enabled);
    EXPECT_EQ(c->batch_size, 7u);  // kept settings stay
    EXPECT_EQ(c->headers.at("A"), "b");
    EXPECT_FALSE(apply_startup(kept, StartupExport{"ftp://x", std::nullopt}).ok());
    EXPECT_EQ(*apply_startup(kept, StartupExport{}), kept);
}

TEST(ExportSpans, ToolCallsBecomeExecuteToolSpans) {
    const Json payload{{"tool_use_id", "toolu_1"}};
    const auto note = make_hook_note("s1", "PostToolUseFailure", payload,
                                     AgentEvent{ev::ToolCallEnd{"a", "Bash", ToolResult{"exit 1: token=ghp_0123456789abcdefABCDEF0123456789abcd", true, 40, 0}, at(10)}},
                                     {}, {}, at(99));
    EXPECT_EQ(note.kind, HookNote::Kind::ToolEnd);
    EXPECT_EQ(note.tool_call_id, "toolu_1");
    const SpanData withStart = tool_span("s1", note, OpenToolCall{"Bash", at(8)});
    EXPECT_EQ(withStart.name, "execute_tool Bash");
    EXPECT_EQ(withStart.start_ns, ns(8));
    EXPECT_EQ(withStart.end_ns, ns(10));
    EXPECT_EQ(withStart.trace_id, trace_id_for("s1"));
    EXPECT_EQ(withStart.parent_span_id, span_id_for("s1", "invoke_agent"));
    EXPECT_EQ(withStart.status, otlp::StatusCode::Error);
    EXPECT_EQ(withStart.status_message.find("ghp_"), std::string::npos);  // redacted
    EXPECT_NE(withStart.status_message.find("[redacted:"), std::string::npos);
    const auto has = [](const SpanData& s, const std::string& key, const AttributeValue& v) {
        for (const auto& a : s.attributes)
            if (a.key == key) return a.value == v;
        return false;
    };
    EXPECT_TRUE(has(withStart, "gen_ai.tool.name", std::string("Bash")));
    EXPECT_TRUE(has(withStart, "gen_ai.tool.call.id", std::string("toolu_1")));
    EXPECT_TRUE(has(withStart, "gen_ai.operation.name", std::string("execute_tool")));
    EXPECT_TRUE(has(withStart, "error.type", std::string("tool_error")));
    // Without its start (sent before a restart) the reported duration places it.
    const SpanData alone = tool_span("s1", note, std::nullopt);
    EXPECT_EQ(alone.start_ns, ns(10) - 40'000'000ULL);
    EXPECT_EQ(alone.span_id, withStart.span_id);  // the call id names the span

    const auto start = make_hook_note("s1", "PreToolUse", payload,
                                      AgentEvent{ev::ToolCallStart{"a", "Bash", Json::object(), at(8)}}, {}, {}, at(99));
    EXPECT_EQ(start.kind, HookNote::Kind::ToolStart);
    EXPECT_EQ(make_hook_note("s1", "SessionEnd", Json::object(), AgentEvent{ev::Completed{"a", "", at(9)}}, {}, {}, at(99)).kind,
              HookNote::Kind::SessionEnd);
}

TEST(ExportSpans, FindingsAndInterventionsBecomeRedactedLogs) {
    HookNote n = tool_note(HookNote::Kind::Other, "", "", 5);
    n.detections = {Json{{"category", "secret_leak"}, {"confidence", 0.9}, {"severity", "Critical"},
                         {"description", "key sk-proj-abcdefghijklmnop1234 in output"}}};
    n.strategies = {Json{{"detection", "secret_leak"}, {"intervention", "Quarantine { reason: \"sk-proj-abcdefghijklmnop1234\" }"},
                         {"strategy", "quarantine"}}};
    const auto logs = finding_logs(n);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].event_name, "tavri.finding");
    EXPECT_EQ(logs[0].severity, otlp::Severity::Fatal);
    EXPECT_EQ(logs[1].event_name, "tavri.intervention");
    for (const auto& l : logs) {
        EXPECT_EQ(l.body.find("sk-proj"), std::string::npos) << l.body;
        EXPECT_EQ(l.trace_id, trace_id_for("s1"));
    }
    EXPECT_LE(export_text(std::string(5000, 'x') + " ").size(), kMaxExportedText);
}

TEST(ExportSpans, RootSpanAndMetricsFromTheSessionRecord) {
    SessionState s = SessionState::create("s1", "task", "claude-code", "claude-code", now_utc());
    s.created_at = at(0);
    s.status = SessionStatus::Failed;
    s.stop_reason = "Failed: password=hunter2hunter2";
    s.model_name = "claude-sonnet-4-5";
    s.project = "/home/alice/work/payments";
    s.total_input_tokens = 100;
    s.total_output_tokens = 40;
    s.total_cache_read = 1000;
    s.total_cache_write = 10;
    s.tool_counts = {{"Bash", 3}, {"Read", 2}};
    s.tool_errors = {{"Bash", 1}};
    const SessionTotals sum = summarize(s);
    EXPECT_EQ(sum.project, "payments");  // the folder's name, never the path

    const SpanData root = root_span(sum, at(60));
    EXPECT_EQ(root.name, "invoke_agent claude-code");
    EXPECT_FALSE(root.parent_span_id);
    EXPECT_EQ(root.span_id, span_id_for("s1", "invoke_agent"));
    EXPECT_EQ(root.start_ns, ns(0));
    EXPECT_EQ(root.end_ns, ns(60));
    EXPECT_EQ(root.status, otlp::StatusCode::Error);
    EXPECT_EQ(root.status_message.find("hunter2"), std::string::npos);
    std::map<std::string, AttributeValue> a;
    for (const auto& attr : root.attributes) a[attr.key] = attr.value;
    EXPECT_EQ(a.at("gen_ai.conversation.id"), AttributeValue{std::string("s1")});
    EXPECT_EQ(a.at("gen_ai.provider.name"), AttributeValue{std::string("anthropic")});
    EXPECT_EQ(a.at("gen_ai.request.model"), AttributeValue{std::string("claude-sonnet-4-5")});
    EXPECT_EQ(a.at("gen_ai.usage.input_tokens"), AttributeValue{std::int64_t{1110}});  // cached included
    EXPECT_EQ(a.at("gen_ai.usage.output_tokens"), AttributeValue{std::int64_t{40}});
    EXPECT_EQ(a.at("gen_ai.usage.cache_read.input_tokens"), AttributeValue{std::int64_t{1000}});
    EXPECT_EQ(a.at("tavri.project"), AttributeValue{std::string("payments")});
    EXPECT_EQ(a.at("tavri.tool.calls"), AttributeValue{std::int64_t{5}});

    const auto points = session_metrics(sum, {{"loop", 2}}, {{"nudge", 1}}, at(30), at(61));
    std::map<std::string, int> names;
    for (const auto& p : points) {
        names[p.name] += 1;
        EXPECT_EQ(p.time_ns, ns(61));
        if (p.name == "tavri.session.findings") {
            EXPECT_EQ(p.start_ns, ns(30));  // counted since the exporter saw the session
            EXPECT_EQ(p.value, (std::variant<std::int64_t, double>{std::int64_t{2}}));
        }
    }
    EXPECT_EQ(names["tavri.session.tokens"], 2);
    EXPECT_EQ(names["tavri.session.tool.calls"], 2);
    EXPECT_EQ(names["tavri.session.tool.errors"], 1);
    EXPECT_EQ(names["tavri.session.cost"], 1);
    EXPECT_EQ(names["tavri.session.interventions"], 1);
    EXPECT_EQ(names["tavri.session.health"], 0);  // not scored yet

}

TEST(ExportSpans, TelemetryRequestRecordsBecomeChatSpans) {
    telemetry::ApiRequestRecord ok;
    ok.time = at(10);
    ok.model = "claude-opus-5-5";
    ok.input_tokens = 200;
    ok.output_tokens = 42;
    ok.cache_read_tokens = 1000;
    ok.cache_creation_tokens = 5;
    ok.cost_usd = 0.0125;
    ok.duration_ms = 2500;
    ok.agent_id = "agent-7";
    ok.key = "api_request/1";
    const SpanData chat = chat_span(chat_request("s1", ok), "anthropic");
    EXPECT_EQ(chat.name, "chat claude-opus-5-5");
    EXPECT_EQ(chat.kind, otlp::SpanKind::Client);
    EXPECT_EQ(chat.trace_id, trace_id_for("s1"));
    EXPECT_EQ(chat.parent_span_id, span_id_for("s1", "invoke_agent"));
    EXPECT_EQ(chat.span_id, span_id_for("s1", "chat:api_request/1"));  // the record's key names it for good
    EXPECT_EQ(chat.end_ns, ns(10));
    EXPECT_EQ(chat.start_ns, ns(10) - 2'500'000'000ULL);
    EXPECT_EQ(chat.status, otlp::StatusCode::Unset);
    std::map<std::string, AttributeValue> a;
    for (const auto& attr : chat.attributes) a[attr.key] = attr.value;
    EXPECT_EQ(a.at("gen_ai.operation.name"), AttributeValue{std::string("chat")});
    EXPECT_EQ(a.at("gen_ai.request.model"), AttributeValue{std::string("claude-opus-5-5")});
    EXPECT_EQ(a.at("gen_ai.usage.input_tokens"), AttributeValue{std::int64_t{1205}});  // cached included
    EXPECT_EQ(a.at("gen_ai.usage.output_tokens"), AttributeValue{std::int64_t{42}});
    EXPECT_EQ(a.at("gen_ai.usage.cache_read.input_tokens"), AttributeValue{std::int64_t{1000}});
    EXPECT_EQ(a.at("gen_ai.usage.cache_creation.input_tokens"), AttributeValue{std::int64_t{5}});
    EXPECT_EQ(a.at("gen_ai.agent.id"), AttributeValue{std::string("agent-7")});
    EXPECT_EQ(a.at("tavri.cost.usd"), AttributeValue{0.0125});

    // A failed request: error status with the HTTP status, its text
    // redacted, no usage; no duration reported: a point in time.
    telemetry::ApiRequestRecord failed;
    failed.time = at(20);
    failed.key = "api_error/2";
    failed.error = telemetry::ApiError{529, "Overloaded (key sk-ant-api03-" + std::string(40, 'A') + ")", 3};
    const SpanData bad = chat_span(chat_request("s1", failed), std::nullopt);
    EXPECT_EQ(bad.name, "chat");
    EXPECT_EQ(bad.start_ns, bad.end_ns);
    EXPECT_EQ(bad.status, otlp::StatusCode::Error);
    EXPECT_EQ(bad.status_message.find("AAAAAAAA"), std::string::npos) << bad.status_message;
    std::map<std::string, AttributeValue> b;
    for (const auto& attr : bad.attributes) b[attr.key] = attr.value;
    EXPECT_EQ(b.at("error.type"), AttributeValue{std::string("529")});
    EXPECT_EQ(b.at("tavri.request.attempt"), AttributeValue{std::int64_t{3}});
    EXPECT_EQ(b.count("gen_ai.usage.input_tokens"), 0u);

    // A duration beyond reason starts the span a day earlier, not before the epoch.
    ok.duration_ms = UINT64_MAX;
    EXPECT_EQ(chat_span(chat_request("s1", ok), std::nullopt).start_ns, ns(10) - 86'400'000'000'000ULL);
}

// The settings the export route changes are kept under the server's own
// home (its Env), whatever home the process itself has, and read back from
// there at the next start.
TEST(ExportSettingsRoute, KeepsTheSettingsUnderTheServersHome) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    const Router router(route_table(), serve_index);
    const Json body = {{"enabled", false}, {"endpoint", "http://127.0.0.1:4318"}, {"protocol", "http/json"}};
    Request req;
    req.method = "PUT";
    req.target = req.path = "/api/v1/export/configs/opentelemetry";
    req.body = body.dump();
    const Response res = router.dispatch(*app, req);
    ASSERT_EQ(res.status, 200u) << res.body;
    const Json answer = Json::parse(res.body);
    EXPECT_EQ(answer["updated"], "opentelemetry") << res.body;
    EXPECT_FALSE(answer.contains("warning")) << res.body;

    const auto file = home.home.path / ".tavri" / "export.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(export_config_path(*home.env), file);
    const OtelConfig kept = load_config(file);
    EXPECT_EQ(kept.endpoint, "http://127.0.0.1:4318");
    EXPECT_EQ(kept.protocol, Protocol::Json);
}
