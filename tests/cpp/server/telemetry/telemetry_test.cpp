// Joining the agent's own telemetry (recorded from the real CLI,
// tests/fixtures/otlp/) into sessions: request records and duplicates,
// sessions created by telemetry, API trouble as findings and the wait on a
// retry, tool telemetry by tool_use_id, subagents, metrics, the cost
// source and persistence.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavri/server/ingest/cycle.h"
#include "tavri/server/store/store.h"
#include "tavri/server/telemetry/cost.h"
#include "tavri/server/telemetry/join.h"
#include "tavri/server/telemetry/otlp.h"
#include "tavri/server/telemetry/views.h"
#include "otlp_fixtures.h"

using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::telemetry;
using namespace tavri::testing;

namespace {

// A session fed every event of a fixture (as ingest_events would).
SessionState session_fed(const std::vector<TelemetryEvent>& events, const std::string& id) {
    SessionState s = SessionState::create(id, "t", "claude-code", "claude-code", now_utc());
    for (const auto& e : events) apply_event(s, e);
    return s;
}

}  // namespace

// ---- joining ----

TEST(TelemetryJoin, SessionTotalsMediansAndDuplicatesCountOnce) {
    const auto events = events_of(otlp_fixture("session-logs.pb"), Encoding::Protobuf);
    SessionState s = session_fed(events, events.at(0).session_id);
    // The exporter retried: every record arrives a second time.
    for (const auto& e : events) apply_event(s, e);

    const Json t = telemetry_summary_json(s);
    EXPECT_EQ(t["api_requests"], 3);
    EXPECT_EQ(t["api_errors"], 0);
    EXPECT_EQ(t["input_tokens"], 3600);
    EXPECT_EQ(t["output_tokens"], 126);
    EXPECT_EQ(t["cache_read_tokens"], 0);
    EXPECT_EQ(t["cache_creation_tokens"], 0);
    EXPECT_NEAR(t["cost_usd"].get<double>(), kSessionCost, 1e-12);
    std::vector<std::uint64_t> durations;
    for (const auto& r : s.telemetry.requests) durations.push_back(*r.duration_ms);
    std::sort(durations.begin(), durations.end());
    EXPECT_EQ(t["duration_ms_p50"], durations[1]);

    const Json list = api_requests_json(s);
    ASSERT_EQ(list.size(), 3u);
    for (const Json& r : list) {
        EXPECT_TRUE(r["error"].is_null());
        EXPECT_TRUE(r["agent_id"].is_null());
        EXPECT_EQ(r["input_tokens"], 1200);
    }
    EXPECT_LE(list[0]["time"].get<std::string>(), list[2]["time"].get<std::string>());

    // The cost every view shows comes from telemetry now.
    const SessionCost cost = session_cost(s);
    EXPECT_EQ(cost.source, CostSource::Telemetry);
    EXPECT_NEAR(cost.usd, kSessionCost, 1e-12);
    EXPECT_STREQ(data_source_text(s), "telemetry");

    // No telemetry at all: null, and the cost falls back.
    SessionState plain = SessionState::create("p", "t", "claude-code", "claude-code", now_utc());
    EXPECT_TRUE(telemetry_summary_json(plain).is_null());
    EXPECT_EQ(session_cost(plain).source, CostSource::Estimate);
    set_cli_cost(plain, Json{{"total_cost_usd", 0.5}, {"model_usage", nullptr}});
    EXPECT_EQ(session_cost(plain).source, CostSource::Transcript);
    EXPECT_EQ(session_cost(plain).usd, 0.5);
}

TEST(TelemetryJoin, TelemetryBeforeTheFirstHookCreatesTheSessionWithinLimits) {
    SessionStore store;
    auto events = events_of(otlp_fixture("session-logs.pb"), Encoding::Protobuf);
    const std::string id = events.at(0).session_id;
    ExportOutcome out = ingest_events(store, events, Env::at("/nonexistent"));
    EXPECT_EQ(out.sessions_created, 1u);
    EXPECT_EQ(out.rejected, 0u);
    auto summary = store.read(id, [](const SessionRecord& s) { return telemetry_summary_json(s); });
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["api_requests"], 3);
    EXPECT_EQ(*store.read(id, [](const SessionRecord& s) { return s.task; }), "(live agent session)");

    // One export naming too many unknown sessions: the first ones are
    // created, the records of the rest refused.
    std::vector<TelemetryEvent> flood;
    for (std::size_t i = 0; i < kMaxNewSessionsPerExport + 10; ++i) {
        TelemetryEvent e;
        e.session_id = "flood-" + std::to_string(i);
        flood.push_back(e);
    }
    out = ingest_events(store, flood, Env::at("/nonexistent"));
    EXPECT_EQ(out.sessions_created, kMaxNewSessionsPerExport);
    EXPECT_EQ(out.rejected, 10u);
    EXPECT_EQ(store.size(), 1 + kMaxNewSessionsPerExport);

    // Ids that could not name a session are not taken.
    Attrs attrs;
    LogRecordView rec;
    rec.attributes = &attrs;
    rec.resource = &attrs;
    for (const std::string bad : {std::string(), std::string(300, 'a'), std::string("a\nb"), std::string("\xff")}) {
        attrs.items = {Attr{"session.id", AttrValue{AttrValue::Kind::String, bad}}};
        EXPECT_FALSE(event_from_record(rec, now_utc())) << bad;
    }
    attrs.items = {Attr{"session.id", AttrValue{AttrValue::Kind::String, "ok-1"}}};
    EXPECT_TRUE(event_from_record(rec, now_utc()));
}

TEST(TelemetryJoin, OverloadFailureRaisesItsFindingsOnceAndNamesTheStatusFromTheText) {
    const auto events = events_of(otlp_fixture("overloaded-logs.pb"), Encoding::Protobuf);
    SessionState s = session_fed(events, events.at(0).session_id);
    for (const auto& e : events) apply_event(s, e);  // again: no second finding

    const Json list = api_requests_json(s);
    ASSERT_EQ(list.size(), 1u);
    // The CLI names no status_code for a run of 529s, only "Repeated 529
    // Overloaded errors".
    EXPECT_EQ(list[0]["error"]["status_code"], 529);
    EXPECT_EQ(list[0]["error"]["attempt"], 3);
    EXPECT_EQ(telemetry_summary_json(s)["api_errors"], 1);
    ASSERT_EQ(s.detections.size(), 2u);
    for (const Json& d : s.detections) EXPECT_EQ(d["category"], "resource_exhaustion");
    EXPECT_EQ(s.detections[0]["severity"], "Warning");
    EXPECT_NE(s.detections[0]["description"].get<std::string>().find("answered 529"), std::string::npos);
    EXPECT_EQ(s.detections[1]["severity"], "Error");
    EXPECT_NE(s.detections[1]["description"].get<std::string>().find("retries exhausted after 3 attempts"),
              std::string::npos);
    // The failure is final: nobody is waiting on a retry.
    EXPECT_FALSE(waiting_on_api(s, now_utc()));
}

TEST(TelemetryJoin, RetriedErrorsFromTheTranscriptCountOnceAndMeanWaitingOnTheApi) {
    SessionState s = SessionState::create("r", "t", "claude-code", "claude-code", now_utc());
    const Timestamp t0 = now_utc();
    const std::vector<RetriedError> retries = {
        {"u1", t0, 429, 1, 30000, "429 stand-in error"},
    };
    note_retried_errors(s, {}, retries);
    note_retried_errors(s, {}, retries);  // the transcript read again
    EXPECT_EQ(s.telemetry.totals.api_errors, 1u);
    // An error text echoing a credential is never kept.
    note_retried_errors(s, {}, {{"u0", t0 - std::chrono::seconds(5), 401, 1, std::nullopt,
                                 "401 invalid key sk-ant-api03-abcdefghijklmnop"}});
    const std::string kept = s.telemetry.requests.back().error->message;
    EXPECT_NE(kept.find("[redacted:"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("sk-ant"), std::string::npos);
    ASSERT_EQ(s.detections.size(), 1u);
    EXPECT_NE(s.detections[0]["description"].get<std::string>().find("answered 429 (attempt 1)"), std::string::npos);
    EXPECT_FALSE(s.telemetry.received);  // the transcript is not telemetry

    // Waiting until the retry is due and a grace period after it.
    EXPECT_TRUE(waiting_on_api(s, t0 + std::chrono::seconds(20)));
    EXPECT_TRUE(waiting_on_api(s, t0 + std::chrono::seconds(30) + kRetryGrace));
    EXPECT_FALSE(waiting_on_api(s, t0 + std::chrono::seconds(31) + kRetryGrace));
    // A request that succeeded after it ends the wait.
    TelemetryEvent ok;
    ok.kind = TelemetryEvent::Kind::ApiRequest;
    ok.session_id = "r";
    ok.time = t0 + std::chrono::seconds(1);
    ok.key = "api_request:9:1";
    apply_event(s, ok);
    EXPECT_FALSE(waiting_on_api(s, t0 + std::chrono::seconds(20)));
}

TEST(TelemetryJoin, ToolTelemetryAttachesToTheHookCallByToolUseId) {
    const auto events = events_of(otlp_fixture("session-logs.pb"), Encoding::Protobuf);
    SessionState s = session_fed(events, events.at(0).session_id);
    const Timestamp start = now_utc(), end = start + std::chrono::milliseconds(40);
    const Json pre = {{"tool_name", "Bash"}, {"tool_use_id", "toolu_0003"}};
    note_hook(s, "PreToolUse", pre, start, now_utc());
    note_hook(s, "PostToolUseFailure", pre, end, now_utc());

    const ToolLinks links(s);
    ev::ToolCallEnd call{"root", "Bash", ToolResult{}, end};
    const std::string* id = links.tool_use_id(call);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(*id, "toolu_0003");
    const Json t = links.telemetry_json(*id);
    EXPECT_EQ(t["decision"], "accept");
    EXPECT_EQ(t["source"], "config");
    EXPECT_EQ(t["success"], false);
    // Another time, agent or tool finds nothing.
    EXPECT_EQ(links.tool_use_id(ev::ToolCallEnd{"root", "Bash", ToolResult{}, start}), nullptr);
    EXPECT_EQ(links.tool_use_id(ev::ToolCallEnd{"sub-1", "Bash", ToolResult{}, end}), nullptr);
}

TEST(TelemetryJoin, SubagentRecordsJoinHooksAndTelemetry) {
    const auto events = events_of(otlp_fixture("subagent-logs.pb"), Encoding::Protobuf);
    SessionState s = session_fed(events, events.at(0).session_id);
    std::string agent;
    for (const auto& e : events)
        if (!e.agent_id.empty()) agent = e.agent_id;
    ASSERT_FALSE(agent.empty());

    const Timestamp t0 = now_utc();
    const Json in_sub = {{"agent_id", agent}, {"agent_type", "general-purpose"}, {"tool_name", "Read"},
                         {"tool_use_id", "toolu_0014"}};
    note_hook(s, "SubagentStart", in_sub, t0, now_utc());
    note_hook(s, "PreToolUse", in_sub, t0 + std::chrono::milliseconds(5), now_utc());
    note_hook(s, "PostToolUse", in_sub, t0 + std::chrono::milliseconds(9), now_utc());
    note_hook(s, "SubagentStop", in_sub, t0 + std::chrono::milliseconds(20), now_utc());
    // The main agent's tool calls count for no subagent.
    note_hook(s, "PostToolUse", Json{{"tool_name", "Agent"}, {"tool_use_id", "toolu_0011"}}, t0, now_utc());

    const Json subs = subagents_json(s);
    ASSERT_EQ(subs.size(), 1u);
    const Json& a = subs[0];
    EXPECT_EQ(a["agent_id"], agent);
    EXPECT_EQ(a["agent_type"], "general-purpose");
    EXPECT_EQ(a["tool_calls"], 1);
    // Two of the five requests were the subagent's.
    EXPECT_EQ(a["input_tokens"], 2400);
    EXPECT_EQ(a["output_tokens"], 84);
    EXPECT_NEAR(a["cost_usd"].get<double>(), kSessionCost / 3 * 2, 1e-12);
    EXPECT_FALSE(a["started_at"].is_null());
    EXPECT_FALSE(a["stopped_at"].is_null());
    // The session's totals include the subagent.
    EXPECT_EQ(telemetry_summary_json(s)["api_requests"], 5);
    std::size_t by_subagent = 0;
    for (const Json& r : api_requests_json(s)) by_subagent += r["agent_id"] == agent;
    EXPECT_EQ(by_subagent, 2u);
}

TEST(TelemetryJoin, CumulativeMetricSeriesCountTheirLatestValue) {
    SessionState s = SessionState::create("m", "t", "claude-code", "claude-code", now_utc());
    auto point = [](double v, bool cumulative, std::string series = "a") {
        MetricPoint p;
        p.session_id = "m";
        p.cost = true;
        p.value = v;
        p.cumulative = cumulative;
        p.series = std::move(series);
        return p;
    };
    apply_point(s, point(0.25, false));
    apply_point(s, point(0.25, false));  // deltas add up
    apply_point(s, point(1.0, true));
    apply_point(s, point(1.5, true));    // the series grew by 0.5
    apply_point(s, point(0.75, true, "b"));
    EXPECT_DOUBLE_EQ(s.telemetry.metrics.cost_usd, 0.5 + 1.5 + 0.75);
    // Only metrics: the summary takes its cost from them.
    EXPECT_DOUBLE_EQ(telemetry_summary_json(s)["cost_usd"].get<double>(), 2.75);
    EXPECT_EQ(session_cost(s).source, CostSource::Telemetry);
}

TEST(TelemetryJoin, EverythingSurvivesTheSessionFile) {
    const auto events = events_of(otlp_fixture("subagent-logs.pb"), Encoding::Protobuf);
    SessionState s = session_fed(events, events.at(0).session_id);
    note_hook(s, "PostToolUse", Json{{"tool_name", "Read"}, {"tool_use_id", "toolu_0014"}}, now_utc(), now_utc());
    note_retried_errors(s, {}, {{"u9", now_utc(), 529, 2, 1000, "529 overloaded"}});
    for (const auto& p : points_of(otlp_fixture("subagent-metrics.pb"), Encoding::Protobuf)) apply_point(s, p);

    const Json file = session_to_file_json(s);
    LoadedRecord loaded = session_from_file_json(Json::parse(file.dump()));
    EXPECT_TRUE(loaded.refused.empty());
    SessionState back = SessionState::from_record(std::move(loaded.record));
    EXPECT_TRUE(back.telemetry == s.telemetry);
    EXPECT_EQ(telemetry_summary_json(back), telemetry_summary_json(s));
    // The keys seen are rebuilt: a duplicate after the restart counts once.
    for (const auto& e : events) apply_event(back, e);
    EXPECT_EQ(back.telemetry.totals, s.telemetry.totals);
    // Files written before telemetry load with none.
    Json old = file;
    old.erase("telemetry");
    EXPECT_FALSE(session_from_file_json(old).record.telemetry.received);
}

TEST(TelemetryJoin, AnAgentWaitingOnRetriesIsNotJudgedStalled) {
    // A preset whose detectors judge stalls, a tool result ten minutes old
    // (nothing since): stalled, unless the agent is waiting on a retry.
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting on a retry" : "silent");
        SessionStore store;
        store.insert(SessionState::create("s", "t", "langgraph", "langgraph", now_utc()));
        if (waiting)
            store.write("s", [](SessionState& s) { note_retried_errors(s, {}, {{"u1", now_utc(), 429, 4, 30000, "429"}}); });
        const PluginRegistry plugins = ingest::build_registry_for_preset("langgraph");
        const AgentEvent old = ev::ToolCallEnd{"root", "Read", ToolResult{}, now_utc() - std::chrono::minutes(10)};
        const Json r = ingest::run_pipeline_cycle(store, "s", "root", "PostToolUse", plugins, old, {}, Json::object(),
                                                  Env::at("/nonexistent"));
        std::size_t stalls = 0;
        for (const Json& d : r["detections"]) stalls += d["category"] == "conversation_stall";
        EXPECT_EQ(stalls, waiting ? 0u : 1u) << r["detections"].dump();
    }
}
