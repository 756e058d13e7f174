// OTLP decoding of what the real Claude Code CLI posted (tests/fixtures/otlp/,
// recorded by scripts/record_otlp.py) in both encodings; hostile bodies
// (truncated, wrong wire types, bad tags, deep nesting, JSON of the wrong
// shape) refused with a reason and no crash; gzip inflated within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <protozero/pbf_writer.hpp>
#include <zlib.h>

#include "tavri/server/store/store.h"
#include "tavri/server/telemetry/gzip.h"
#include "tavri/server/telemetry/join.h"
#include "tavri/server/telemetry/otlp.h"
#include "otlp_fixtures.h"

using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::telemetry;
using namespace tavri::testing;

namespace {

// Runs decode_logs with a callback that ignores every record, so only acceptance matters: the
// result is empty when the body decodes and otherwise holds the decoder's message.
std::string logs_error(const std::string& body, Encoding enc = Encoding::Protobuf) {
    auto r = decode_logs(body, enc, [](const LogRecordView&) {});
    return r.ok() ? std::string() : r.error().message;
}

// ---- protobuf building ----

std::string any_string(const std::string& text) {
    // A one-field message whose field 1 is the text, which is the string_value slot of an OTLP
    // AnyValue.
    std::string out;
    protozero::pbf_writer w(out);
    w.add_string(1, text);
    return out;
}

// A KeyValue: the key as string field 1 and the already encoded AnyValue embedded as message field
// 2.
std::string key_value(const std::string& key, const std::string& any_value) {
    std::string out;
    protozero::pbf_writer w(out);
    w.add_string(1, key);
    w.add_message(2, any_value);
    return out;
}

// ExportLogsServiceRequest with one record whose LogRecord bytes are given.
std::string logs_request(const std::string& log_record) {
    // Wraps the record in ScopeLogs (field 2), then ResourceLogs (field 2), then the request
    // (field 1). Each writer lives in its own block so it is finished with its buffer before that
    // buffer is embedded one level up.
    std::string scope_logs, resource_logs, req;
    {
        protozero::pbf_writer w(scope_logs);
        w.add_message(2, log_record);
    }
    {
        protozero::pbf_writer w(resource_logs);
        w.add_message(2, scope_logs);
    }
    protozero::pbf_writer w(req);
    w.add_message(1, resource_logs);
    return req;
}

// Field 1 is written as fixed64, the wire type the decoder expects for the time, and each
// attribute goes in as a repeated field 6. An empty vector gives a record holding only the time.
std::string record_with(const std::vector<std::string>& attributes) {
    std::string rec;
    protozero::pbf_writer w(rec);
    w.add_fixed64(1, 1'797'119'368'003'000'000ull);
    for (const auto& kv : attributes) w.add_message(6, kv);
    return rec;
}

// An AnyValue holding `depth` arrays inside each other around a string.
std::string nested_value(std::size_t depth) {
    // Each pass puts v into an ArrayValue (values, field 1) and that into an AnyValue
    // (array_value, field 5). Depth 0 is the bare string, and depth 2 is
    // any{array{any{array{any{"deep"}}}}}. Each level adds only a few bytes, so even 3000 levels
    // stay small.
    std::string v = any_string("deep");
    for (std::size_t i = 0; i < depth; ++i) {
        std::string array, outer;
        {
            protozero::pbf_writer a(array);
            a.add_message(1, v);
        }
        protozero::pbf_writer w(outer);
        w.add_message(5, array);
        v = std::move(outer);
    }
    return v;
}

// windowBits 15 + 16 makes zlib write a gzip header and trailer instead of the zlib wrapper. The
// output is sized by deflateBound so one deflate call with Z_FINISH can finish the stream, and it
// is then cut down to total_out.
std::string gzip(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

// ---- decoding what the CLI sent ----

TEST(OtlpDecode, BothEncodingsOfTheRecordedSessionGiveTheSameRecords) {
    // The same expectations run over both recordings, so the protobuf and the JSON body must
    // decode to equivalent records.
    for (auto [file, enc] : {std::pair{"session-logs.pb", Encoding::Protobuf},
                             std::pair{"session-json-logs.json", Encoding::Json}}) {
        SCOPED_TRACE(file);
        const auto events = events_of(otlp_fixture(file), enc);
        // These hold pointers into events, which stays alive for the whole of this iteration.
        std::vector<const TelemetryEvent*> requests, tools;
        for (const auto& e : events) {
            if (e.kind == TelemetryEvent::Kind::ApiRequest) requests.push_back(&e);
            if (e.kind == TelemetryEvent::Kind::ToolResult || e.kind == TelemetryEvent::Kind::ToolDecision)
                tools.push_back(&e);
        }
        ASSERT_EQ(requests.size(), 3u);
        double cost = 0;
        for (const auto* r : requests) {
            EXPECT_EQ(r->input_tokens, 1200u);
            EXPECT_EQ(r->output_tokens, 42u);
            EXPECT_EQ(r->model, "claude-sonnet-4-5");
            EXPECT_FALSE(r->prompt_id.empty());
            EXPECT_TRUE(r->duration_ms && r->ttft_ms);
            // All three requests must carry the first request's session id.
            EXPECT_EQ(r->session_id, requests[0]->session_id);
            cost += r->cost_usd;
        }
        // The per-request costs must add up to the session total within 1e-12.
        EXPECT_NEAR(cost, kSessionCost, 1e-12);
        // tool_decision and tool_result for the Read and the failing Bash call.
        ASSERT_EQ(tools.size(), 4u);
        for (const auto* t : tools) EXPECT_TRUE(t->tool_use_id.starts_with("toolu_")) << t->tool_use_id;
        // Of the four tool events, the one that failed is the tool_result for Bash.
        auto failed = std::find_if(tools.begin(), tools.end(), [](const auto* t) {
            return t->kind == TelemetryEvent::Kind::ToolResult && t->tool_name == "Bash";
        });
        ASSERT_NE(failed, tools.end());
        EXPECT_EQ((*failed)->success, std::optional<bool>(false));  // sent as the text "false"
        EXPECT_EQ((*failed)->error_type, "ShellError");
    }
}

TEST(OtlpDecode, CostAndTokenMetricsOfBothEncodings) {
    for (auto [file, enc] : {std::pair{"session-metrics.pb", Encoding::Protobuf},
                             std::pair{"session-json-metrics.json", Encoding::Json}}) {
        SCOPED_TRACE(file);
        // A fresh session, so the totals below come only from folding each decoded metric point in
        // with apply_point.
        SessionState s = SessionState::create("x", "t", "claude-code", "claude-code", now_utc());
        for (const auto& p : points_of(otlp_fixture(file), enc)) apply_point(s, p);
        EXPECT_TRUE(s.telemetry.metrics.cost_seen);
        EXPECT_NEAR(s.telemetry.metrics.cost_usd, kSessionCost, 1e-12);
        // 3600 is 3 × 1200 input tokens and 126 is 3 × 42 output tokens, so the metrics agree with
        // the three logged requests.
        EXPECT_EQ(s.telemetry.metrics.input_tokens, 3600u);
        EXPECT_EQ(s.telemetry.metrics.output_tokens, 126u);
    }
}

// ---- hostile bodies ----

TEST(OtlpDecode, TruncatedProtobufIsRefusedAtEveryCut) {
    const std::string body = otlp_fixture("session-logs.pb");
    std::size_t refused = 0, cuts = 0;
    // Cuts start at 1 byte and step by 7, so neither the empty body nor the whole body is tried;
    // cuts counts the attempts.
    for (std::size_t cut = 1; cut < body.size(); cut += 7, ++cuts)
        if (!logs_error(body.substr(0, cut)).empty()) ++refused;
    // A cut that happens to end exactly between two top-level fields is a
    // valid (shorter) request; every other cut is refused, none crashes.
    EXPECT_GT(refused, cuts * 9 / 10);
    // The uncut body decodes, so every refusal above comes from the cut.
    EXPECT_TRUE(logs_error(body).empty());
}

TEST(OtlpDecode, WrongWireTypesAndBadTagsAreRefused) {
    // LogRecord attributes (field 6) as a varint.
    std::string rec;
    {
        protozero::pbf_writer w(rec);
        // A varint in field 6, where an embedded attribute message is expected.
        w.add_uint64(6, 5);
    }
    EXPECT_NE(logs_error(logs_request(rec)).find("LogRecord field 6: wrong wire type"), std::string::npos);
    // The time (fixed64) as a length-delimited field.
    std::string rec2;
    {
        protozero::pbf_writer w(rec2);
        // A length-delimited value in field 1, where the fixed64 time is expected; only the
        // generic phrase is checked.
        w.add_string(1, "soon");
    }
    EXPECT_NE(logs_error(logs_request(rec2)).find("wrong wire type"), std::string::npos);
    // A string attribute value sent as a varint.
    std::string bad_any;
    {
        protozero::pbf_writer w(bad_any);
        // The error sits two messages down, in an AnyValue inside a KeyValue, so it must propagate
        // up through the attribute and the record.
        w.add_uint64(1, 7);
    }
    EXPECT_FALSE(logs_error(logs_request(record_with({key_value("k", bad_any)}))).empty());
    // Wire type 7 does not exist; field number 0 is not allowed.
    EXPECT_FALSE(logs_error(std::string("\x0f\x01", 2)).empty());
    EXPECT_FALSE(logs_error(std::string("\x02\x00", 2)).empty());
    // Unknown fields of every wire type are skipped.
    std::string unknown;
    {
        // Field numbers 96 to 99 are unknown, and each uses a different wire type: varint,
        // fixed32, fixed64 and length-delimited.
        protozero::pbf_writer w(unknown);
        w.add_uint64(99, 1);
        w.add_fixed32(98, 1);
        w.add_fixed64(97, 1);
        w.add_string(96, "x");
    }
    // Protobuf messages concatenate into one valid message, so the unknown fields followed by a
    // real request form a single body that must decode.
    EXPECT_TRUE(logs_error(unknown + logs_request(record_with({}))).empty());
}

TEST(OtlpDecode, AttributeValuesNestedTooDeeplyAreRefusedInBothEncodings) {
    // Exactly kMaxValueDepth array levels pass and one more is refused, which pins the bound as
    // inclusive.
    EXPECT_TRUE(logs_error(logs_request(record_with({key_value("k", nested_value(kMaxValueDepth))}))).empty());
    EXPECT_NE(logs_error(logs_request(record_with({key_value("k", nested_value(kMaxValueDepth + 1))})))
                  .find("nested more than"),
              std::string::npos);
    // Thousands of levels: refused at the limit, the rest never walked.
    EXPECT_FALSE(logs_error(logs_request(record_with({key_value("k", nested_value(3000))}))).empty());

    std::string deep = R"({"stringValue":"x"})";
    // The loop runs kMaxValueDepth + 1 times, one level past the limit, which mirrors the refused
    // protobuf case.
    for (std::size_t i = 0; i <= kMaxValueDepth; ++i) deep = R"({"arrayValue":{"values":[)" + deep + "]}}";
    const std::string json = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":"k","value":)" +
                             deep + "}]}]}]}]}";
    EXPECT_NE(logs_error(json, Encoding::Json).find("nested more than"), std::string::npos);
    // 300 bare nested arrays get the generic JSON depth message rather than "must be an object",
    // so the depth check fires before any OTLP shape check.
    EXPECT_NE(logs_error(std::string(300, '[') + std::string(300, ']'), Encoding::Json).find("nested too deeply"),
              std::string::npos);
}

TEST(OtlpDecode, JsonOfTheWrongShapeIsRefused) {
    struct Case {
        const char* body;
        const char* says;
    };
    // Each case pairs a body with a substring that its error message must contain. The cases cover
    // text that is not a number, an integer given as "1.5", and a key given as a number.
    const Case cases[] = {
        {"not json", "not valid JSON"},
        {"[]", "must be an object"},
        {R"({"resourceLogs":{}})", "resourceLogs must be an array"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"soon"}]}]}]})", "must be an integer"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":"k","value":{"intValue":"1.5"}}]}]}]}]})",
         "must be an integer"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":7}]}]}]}]})", "must be a string"},
    };
    // Only a substring is checked, and the offending body is printed on failure.
    for (const auto& c : cases) EXPECT_NE(logs_error(c.body, Encoding::Json).find(c.says), std::string::npos) << c.body;
    // Nulls count as absent, unknown members are ignored, numbers may be text.
    EXPECT_TRUE(logs_error(R"({"resourceLogs":[{"resource":null,"extra":1,"scopeLogs":[{"logRecords":[)"
                           R"({"timeUnixNano":"1797119368003000000","attributes":[{"key":"n","value":{"intValue":"5"}}]}]}]}]})",
                           Encoding::Json)
                    .empty());
    // An empty object has no resourceLogs at all and is accepted as an empty request.
    EXPECT_TRUE(logs_error("{}", Encoding::Json).empty());
}

TEST(OtlpDecode, TraceSpansAreCountedAndCheckedLikeLogs) {
    std::string span, scope_spans, resource_spans, req;
    {
        // Span field 5 is the name and field 9 an attribute. The same span is added twice to
        // ScopeSpans, so the expected count is 2.
        protozero::pbf_writer w(span);
        w.add_string(5, "llm call");
        w.add_message(9, key_value("k", any_string("v")));
    }
    {
        protozero::pbf_writer w(scope_spans);
        w.add_message(2, span);
        w.add_message(2, span);
    }
    {
        protozero::pbf_writer w(resource_spans);
        w.add_message(2, scope_spans);
    }
    {
        protozero::pbf_writer w(req);
        w.add_message(1, resource_spans);
    }
    auto n = count_spans(req, Encoding::Protobuf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    // Dropping the last three bytes leaves the outer length prefixes claiming more bytes than
    // remain, so counting must fail instead of returning a partial count.
    EXPECT_FALSE(count_spans(req.substr(0, req.size() - 3), Encoding::Protobuf).ok());
    // The empty span object {} still counts, which gives 3.
    auto j = count_spans(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"a"},{"name":"b"},{}]}]}]})",
                         Encoding::Json);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, 3u);
}

TEST(OtlpGzip, InflatesWithinTheBoundAndRefusesBombsAndDamage) {
    const std::string body = otlp_fixture("session-logs.pb");
    auto back = inflate_gzip(gzip(body), 1 << 20);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, body);
    // Two members one after the other inflate as one body.
    auto two = inflate_gzip(gzip("abc") + gzip("def"), 1 << 20);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, "abcdef");

    // 64 MiB of zeros compress to about 64 KiB: refused at the bound.
    const std::string bomb = gzip(std::string(64u << 20, '\0'));
    EXPECT_LT(bomb.size(), 100u * 1024);
    auto refused = inflate_gzip(bomb, 16u << 20);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, InflateError::Kind::TooLarge);
    EXPECT_EQ(refused.error().message, "decompressed body exceeds 16 MiB");
    // Exactly at the bound is fine.
    EXPECT_TRUE(inflate_gzip(gzip(std::string(4096, 'a')), 4096).ok());
    EXPECT_FALSE(inflate_gzip(gzip(std::string(4097, 'a')), 4096).ok());

    const std::string zipped = gzip(body);
    // A half stream, plain text, an empty body, and a valid member followed by bytes that are no
    // gzip member. All four must be Corrupt, never TooLarge.
    for (const std::string& bad : {zipped.substr(0, zipped.size() / 2), std::string("not gzip at all"), std::string(),
                                   zipped + "trailing"}) {
        auto r = inflate_gzip(bad, 1 << 20);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, InflateError::Kind::Corrupt);
    }
}

