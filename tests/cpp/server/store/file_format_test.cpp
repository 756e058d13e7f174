// The session file's one field list, loading what earlier versions wrote,
// files kept aside, cold sessions, and the write-ahead journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tavri/core/debug_text.h"
#include "tavri/server/app/app.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/store/json_limits.h"
#include "tavri/server/routes/replay.h"
#include "tavri/server/views/session_json.h"
#include "tavri/server/store/store.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;
using namespace tavri::server;
using tavri::testing::read_file;
using tavri::testing::TempDir;

namespace {

Timestamp at(int s) { return Timestamp{} + std::chrono::seconds(1700000000 + s); }

// A record with every stored member set to something other than its
// initial value.
SessionRecord full_record() {
    SessionRecord r;
    r.id = "full";
    r.task = "task";
    r.agent_type = "claude-code";
    r.preset = "claude-code";
    r.status = SessionStatus::Completed;
    r.created_at = at(1);
    r.completed_at = at(99);
    r.health_score = HealthScore{"a", 0.5, {}, HealthTrend::Degrading};
    r.result = HarnessRunResult{"a", 1, 2, 3, true};
    r.model_name = "m";
    r.stop_reason = "done";
    r.tool_counts = {{"Bash", 4}};
    r.tool_errors = {{"Bash", 1}};
    r.context_pressure_history = {0.25, 0.5};
    r.event_count = 600;
    r.total_input_tokens = 5;
    r.total_output_tokens = 6;
    r.total_cache_read = 7;
    r.total_cache_write = 8;
    r.total_tool_duration_ms = 9;
    r.subagent_count = 10;
    r.user_prompt_count = 11;
    r.tokens_from_transcript = true;
    r.journal_seq = 12;
    for (int i = 0; i < 3; ++i) r.events.push_back(ev::OutputDelta{"a", std::to_string(i), at(i)});
    r.hook_names = {"PostToolUse"};
    r.observations = {Json{{"dimension", "token"}}};
    r.detections = {Json{{"category", "loop"}}};
    r.strategy_results = {Json{{"strategy", "nudge"}}};
    r.interventions = {Json{{"action", "Nudge"}}};
    r.prompt_history = {"p"};
    r.loop_reported_tools = {"Bash"};
    r.detected_categories = {"loop"};
    r.transcript.path = "/t.jsonl";
    r.transcript.offset = 3;
    r.transcript.message_ids = {"m1"};
    r.remediation.last_given = {{"nudge/loop", 3}};
    r.cwd = "/w/p/src";
    r.project = "/w/p";
    r.telemetry.received = true;
    r.cli_cost_usd = 0.25;
    r.judgement.calls = 2;
    r.samples.push_back(SessionSample{at(5), 0.75, 100, 0.01, 12.5, 1});
    return r;
}

// Every row of the field list, written and read back, gives the record
// again; a row whose member is changed must change the file.
struct RowCounter {
    std::set<std::string>& keys;
    template <class T>
    void operator()(const char* key, const T&, std::size_t = 0) {
        keys.insert(key);
    }
};

}  // namespace

TEST(SessionFileFormat, EveryStoredMemberRoundTrips) {
    const SessionRecord r = full_record();
    const Json file = session_to_file_json(r);
    const LoadedRecord back = session_from_file_json(Json::parse(file.dump(2)));
    EXPECT_TRUE(back.refused.empty()) << refused_text(back.refused);
    // The file of the record read back is the file written.
    EXPECT_EQ(session_to_file_json(back.record), file);
    // And every row of the list is a key of the file with a set value.
    std::set<std::string> keys;
    visit_session_fields(r, RowCounter{keys});
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(file.contains(key));
        const Json initial = session_to_file_json(SessionRecord{})[key];
        EXPECT_NE(file[key], initial) << "the full record leaves this member at its initial value";
    }
    EXPECT_EQ(keys.size(), file.size());
    // The views of the record read back are those of the record.
    EXPECT_EQ(session_detail(back.record), session_detail(r));
    EXPECT_EQ(session_list_entry(back.record), session_list_entry(r));
}

// A file as the previous version wrote it (200 events newest first, counts
// of the pipeline lists only) loads with everything it holds: times, tool
// statistics and the count of events received.
TEST(SessionFileFormat, FilesOfEarlierVersionsLoad) {
    const fs::path seeds = fs::path(TAVRI_SOURCE_DIR) / "fuzz" / "seeds" / "session_file";
    std::size_t loaded = 0;
    for (const auto& entry : fs::directory_iterator(seeds)) {
        const std::string text = read_file(entry.path());
        const Json doc = Json::parse(text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("events")) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const LoadedRecord r = session_from_file_json(doc);
        if (auto c = json_u64(doc, "event_count"); c && *c >= r.record.events.size()) EXPECT_EQ(r.record.event_count, *c);
        if (auto t = json_str(doc, "created_at")) EXPECT_EQ(time_json(r.record.created_at), time_json(parse_rfc3339(*t)));
        if (doc.contains("tool_counts") && doc["tool_counts"].is_object())
            EXPECT_EQ(r.record.tool_counts.size(), doc["tool_counts"].size());
        ++loaded;
    }
    EXPECT_GT(loaded, 0u);
}

TEST(SessionFileFormat, WhatLoadingLeavesOutIsNamed) {
    struct Case {
        const char* json;
        const char* refused;
    };
    const Case cases[] = {
        {R"({"id":"a"})", ""},
        {R"({"id":"a","detections_count":3})", ""},  // written by earlier versions, derived now
        {R"({"id":"a","tool_counts":"x"})", "member tool_counts"},
        {R"({"id":"a","tool_counts":{"Bash":1,"Read":-1}})", "member tool_counts"},
        {R"({"id":"a","events":[{"type":"output_delta","agent_id":"a","text":"x","timestamp":"9999-12-31T23:59:59Z"},)"
         R"({"type":"output_delta","agent_id":"a","text":"y","timestamp":"2024-01-01T00:00:00Z"}]})",
         "1 of 2 events"},
        {R"({"id":"a","future_member":1})", "unknown member future_member"},
        {R"({"id":"a","status":"sleeping"})", "member status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(refused_text(session_from_file_json(Json::parse(c.json)).refused), c.refused);
    }
}

// A session too large for its file keeps its newest events.
TEST(SessionFileFormat, ATooLargeSessionKeepsItsNewestEvents) {
    SessionRecord r;
    r.id = "big";
    const std::string text(kMaxSessionFileBytes / 600, 'x');
    for (int i = 0; i < 1000; ++i) r.events.push_back(ev::OutputDelta{"a", std::to_string(i) + text, at(i)});
    const std::string file = session_file_text(session_to_file_json(r), r.id);
    ASSERT_LE(file.size(), kMaxSessionFileBytes);
    const Json doc = Json::parse(file);
    ASSERT_GT(doc["events"].size(), 0u);
    ASSERT_LT(doc["events"].size(), 1000u);
    // Newest first in the file: the first is the last received.
    EXPECT_EQ(doc["events"][0]["text"].get<std::string>().substr(0, 3), "999");
    const std::string oldest_kept = doc["events"].back()["text"];
    EXPECT_EQ(std::stoi(oldest_kept.substr(0, 4)), 1000 - static_cast<int>(doc["events"].size()));
}

// A file with an event this version refuses is left as it is at loading;
// the first save after its session changed keeps it aside as .bak.
TEST(SessionFileFormat, ALossyFileIsKeptAsideWhenItsSessionChanges) {
    TempDir tmp;
    const std::string original =
        R"({"id":"s","status":"running","event_count":2,"events":[)"
        R"({"type":"output_delta","agent_id":"a","text":"far","timestamp":"9999-12-31T23:59:59Z"},)"
        R"({"type":"output_delta","agent_id":"a","text":"ok","timestamp":"2024-01-01T00:00:00Z"}]})";
    std::ofstream(tmp.path / "s.json") << original;
    SessionStore store;
    ASSERT_EQ(load_sessions(store, tmp.path, now_utc()), 1u);
    EXPECT_EQ(save_sessions(store, tmp.path).written, 0u);  // nothing changed: untouched
    EXPECT_EQ(read_file(tmp.path / "s.json"), original);
    store.write("s", [](SessionState& s) { s.task = "changed"; });
    EXPECT_EQ(save_sessions(store, tmp.path).written, 1u);
    EXPECT_EQ(read_file(tmp.path / "s.json.bak"), original);
    EXPECT_EQ(Json::parse(read_file(tmp.path / "s.json"))["task"], "changed");
    // Kept aside once: the next change replaces the file only.
    std::ofstream(tmp.path / "s.json.bak") << "marker";
    store.write("s", [](SessionState& s) { s.task = "again"; });
    EXPECT_EQ(save_sessions(store, tmp.path).written, 1u);
    EXPECT_EQ(read_file(tmp.path / "s.json.bak"), "marker");
}

// Finished sessions load cold: their body stays in the file until a view
// asks, and a write brings it back for good.
TEST(SessionStoreCold, FinishedSessionsReadTheirBodyFromTheFile) {
    TempDir tmp;
    {
        SessionStore store;
        SessionRecord r = full_record();
        store.insert(SessionState::from_record(r));
        ASSERT_EQ(save_sessions(store, tmp.path).written, 1u);
        EXPECT_EQ(store.cold_count(), 1u);  // finished and written: cold
    }
    SessionStore store;
    ASSERT_EQ(load_sessions(store, tmp.path, now_utc()), 1u);
    EXPECT_EQ(store.cold_count(), 1u);
    // Lists show the counts without the body.
    std::uint64_t events = 0;
    store.for_each([&](const SessionSummary& s) { events = s.stored.events; });
    EXPECT_EQ(events, 3u);
    // A view reads the whole record.
    const SessionRecord expected = full_record();
    EXPECT_EQ(*store.read("full", [](const SessionRecord& r) { return session_detail(r); }), session_detail(expected));
    EXPECT_EQ(store.cold_count(), 1u);
    // A write warms it with its body.
    store.write("full", [](SessionState& s) {
        EXPECT_EQ(s.events.size(), 3u);
        s.task = "warm";
    });
    EXPECT_EQ(store.cold_count(), 0u);
    EXPECT_EQ(*store.read("full", [](const SessionRecord& r) { return r.detections.size(); }), 1u);
}

// Beyond the cap, saved sessions rest (summary only), the longest idle
// first; unsaved ones and those followed live stay; a write brings one
// back whole.
TEST(SessionStoreCold, SessionsBeyondTheCapRestLongestIdleFirst) {
    TempDir tmp;
    SessionStore store;
    for (int k = 0; k < 5; ++k) {
        SessionRecord r;
        r.id = "s" + std::to_string(k);
        r.status = SessionStatus::Running;
        r.created_at = at(0);
        for (int i = 0; i <= k; ++i) r.events.push_back(ev::OutputDelta{"a", std::to_string(i), at(10 * k + i)});
        store.insert(SessionState::from_record(r));
    }
    EXPECT_EQ(store.rest_beyond(1), 0u);  // nothing saved yet: nothing may go
    ASSERT_EQ(save_sessions(store, tmp.path).written, 5u);  // the save applies the default cap
    EXPECT_EQ(store.cold_count(), 0u);
    auto follower = store.live_channel("s0")->subscribe();  // s0 is followed live
    store.write("s1", [](SessionState& s) { s.task = "changed"; });  // s1 is unsaved
    EXPECT_EQ(store.rest_beyond(3), 2u);  // s2 and s3: idle longest of those that may go
    EXPECT_EQ(store.cold_count(), 2u);
    EXPECT_EQ(store.rest_beyond(3), 0u);  // three left, within the cap
    EXPECT_EQ(store.rest_beyond(1), 1u);  // s4; s0 and s1 may not go
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    store.for_each([&](const SessionSummary& s) { listed.emplace_back(s.id, s.stored.events); });
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"s0", 1}, {"s1", 2}, {"s2", 3}, {"s3", 4}, {"s4", 5}}));
    EXPECT_EQ(*store.read("s3", [](const SessionRecord& r) { return r.events.size(); }), 4u);
    store.write("s2", [](SessionState& s) { EXPECT_EQ(s.events.size(), 3u); });
    EXPECT_EQ(store.cold_count(), 2u);
    // A follower of a resting session keeps its channel when it comes back.
    auto channel = store.live_channel("s3");
    ASSERT_TRUE(channel);
    store.write("s3", [](SessionState&) {});
    EXPECT_EQ(store.live_channel("s3"), channel);
}

// ---- journal ----

TEST(Journal, RecordsDecodeUpToACutOrDamagedOne) {
    std::string bytes;
    for (std::uint64_t i = 1; i <= 3; ++i)
        bytes += Journal::encode(JournalRecord{i, 1000 + static_cast<std::int64_t>(i), JournalKind::Event, "s",
                                               "{\"n\":" + std::to_string(i) + "}"});
    std::size_t consumed = 0;
    ASSERT_EQ(Journal::decode(bytes, &consumed).size(), 3u);
    EXPECT_EQ(consumed, bytes.size());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const auto records = Journal::decode(std::string_view(bytes).substr(0, cut), &consumed);
        EXPECT_LE(consumed, cut);
        EXPECT_EQ(records.size() * (bytes.size() / 3), consumed) << cut;  // whole records only
    }
    std::string damaged = bytes;
    damaged[bytes.size() / 3 + 20] ^= 0x40;  // inside the second record
    EXPECT_EQ(Journal::decode(damaged, &consumed).size(), 1u);
    // Every kind round-trips (telemetry bodies are binary); an unknown kind is damage.
    for (std::uint8_t k = 1; k <= kLastJournalKind + 1; ++k) {
        const JournalRecord r{9, 5, static_cast<JournalKind>(k), "id", std::string("p\0\xff", 3)};
        const auto back = Journal::decode(Journal::encode(r), &consumed);
        ASSERT_EQ(back.size(), k <= kLastJournalKind ? 1u : 0u) << int(k);
        if (k <= kLastJournalKind)
            EXPECT_EQ(std::tuple(back[0].seq, back[0].at_ms, back[0].kind, back[0].session_id, back[0].body),
                      std::tuple(r.seq, r.at_ms, r.kind, r.session_id, r.body));
    }
}

namespace {

Json envelope(const std::string& sid, const std::string& hook, int n) {
    return Json{{"sessionId", sid},
                {"hookName", hook},
                {"agentClass", "claude-code"},
                {"toolName", "Bash"},
                {"timestamp", 1700000000000 + n},
                {"payload", {{"tool_input", {{"command", "echo " + std::to_string(n)}}}}}};
}

Request post_request(const std::string& path, const Json& body) {
    Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.body = body.dump();
    req.json = body;
    return req;
}

}  // namespace

// Requests answered after the last save come back from the journal, each
// exactly once, whatever the save had already written.
TEST(Journal, ReplayAppliesWhatTheFilesDoNotHold) {
    TempDir tmp;
    const fs::path files = tmp.path / "sessions", journal = tmp.path / "journal";
    Router router(route_table(), serve_index, stream_route_table());
    {
        auto store = new_store();
        load_sessions(*store, files, now_utc());
        auto app = make_app_state(store, tavri::testing::env_at(tmp.path), Journal::open(journal, store));
        for (int i = 0; i < 4; ++i) {
            Request req = post_request("/api/v1/ingest/event", envelope("a", "PostToolUse", i));
            ASSERT_EQ(router.dispatch(*app, req).status, 200u);
        }
        // A save killed before it cut the journal: the file holds a's first
        // four requests, and the journal still lists them.
        save_sessions(*store, files, nullptr);
        for (int i = 4; i < 7; ++i) {
            Request req = post_request("/api/v1/ingest/event", envelope(i % 2 ? "a" : "b", "PostToolUse", i));
            router.dispatch(*app, req);
        }
        Request batch = post_request("/api/v1/ingest/batch",
                                     Json{{"agentClass", "claude-code"},
                                          {"events", {envelope("c", "UserPromptSubmit", 7), envelope("a", "PostToolUse", 8)}}});
        router.dispatch(*app, batch);
        // Killed here: no save, no close.
        app->journal->sync();
    }
    auto store = new_store();
    load_sessions(*store, files, now_utc());
    auto app = make_app_state(store, tavri::testing::env_at(tmp.path), Journal::open(journal, store));
    const auto replayed = routes::replay_journal(*app);
    EXPECT_EQ(replayed.applied, 4u);        // three events and the batch
    EXPECT_EQ(replayed.already_saved, 4u);  // a's first four, held by its file
    auto counts = [&](const std::string& id) {
        return *store->read(id, [](const SessionRecord& s) { return std::pair(s.event_count, s.events.size()); });
    };
    EXPECT_EQ(counts("a"), std::pair(std::uint64_t{6}, std::size_t{6}));
    EXPECT_EQ(counts("b"), std::pair(std::uint64_t{2}, std::size_t{2}));
    EXPECT_EQ(counts("c"), std::pair(std::uint64_t{1}, std::size_t{1}));
    // Replayed at the time first received: the events keep their times.
    const auto times = *store->read("b", [](const SessionRecord& s) { return unix_millis(event_timestamp(s.events[0])); });
    EXPECT_EQ(times, 1700000000004);
    // A save covering everything cuts the journal; nothing is replayed twice.
    const SaveResult saved = save_sessions(*store, files, app->journal.get());
    EXPECT_EQ(saved.failed + saved.deferred, 0u);
    app->journal->close();
    auto again = new_store();
    load_sessions(*again, files, now_utc());
    auto app2 = make_app_state(again, tavri::testing::env_at(tmp.path), Journal::open(journal, again));
    EXPECT_EQ(routes::replay_journal(*app2).applied, 0u);
    EXPECT_EQ(*again->read("a", [](const SessionRecord& s) { return s.events.size(); }), 6u);
}

namespace {

// An object nested `depth` deep: {"k":{"k":...1...}}.
Json nested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1" + std::string(depth, '}');
    return Json::parse(text);
}

std::size_t depth_of(const Json& j) {
    std::size_t d = 0;
    for (const Json* at = &j; at->is_object() && at->contains("k"); at = &(*at)["k"]) ++d;
    return d;
}

}  // namespace

// The deepest tool input each ingest route accepts is saved so that its
// session loads back: the part deeper than a session file holds is cut.
TEST(SessionFileFormat, TheDeepestAcceptedToolInputLoadsBack) {
    struct Case {
        const char* route;
        Json body;
    };
    // The input sits one level down in a hook body, two in an envelope.
    const std::vector<Case> cases = {
        {"/api/v1/ingest/hook",
         Json{{"session_id", "deep-hook"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"},
              {"tool_input", nested(kMaxJsonDepth - 1)}}},
        {"/api/v1/ingest/event",
         Json{{"sessionId", "deep-event"}, {"hookName", "PreToolUse"}, {"agentClass", "claude-code"},
              {"toolName", "Bash"}, {"payload", {{"tool_input", nested(kMaxJsonDepth - 2)}}}}},
    };
    TempDir tmp;
    Router router(route_table(), serve_index, stream_route_table());
    {
        auto store = new_store();
        auto app = make_app_state(store, tavri::testing::env_at(tmp.path));
        for (const auto& c : cases) {
            Request req = post_request(c.route, c.body);
            ASSERT_EQ(router.dispatch(*app, req).status, 200u) << c.route;
            // One level deeper is refused before it reaches the store.
            Json deeper = c.body;
            Json& input = deeper.contains("payload") ? deeper["payload"]["tool_input"] : deeper["tool_input"];
            input = Json{{"k", input}};
            Request refused = post_request(c.route, deeper);
            EXPECT_EQ(router.dispatch(*app, refused).status, 400u) << c.route;
        }
        ASSERT_EQ(save_sessions(*store, tmp.path).written, 2u);
    }
    auto store = new_store();
    ASSERT_EQ(load_sessions(*store, tmp.path, now_utc()), 2u);
    for (const char* id : {"deep-hook", "deep-event"}) {
        SCOPED_TRACE(id);
        const auto args = store->read(id, [](const SessionRecord& s) {
            for (const auto& e : s.events)
                if (const auto* start = std::get_if<ev::ToolCallStart>(&e)) return start->args;
            return Json();
        });
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(depth_of(*args), kMaxEventValueDepth);
        const Json* inner = &*args;
        while (inner->is_object() && inner->contains("k")) inner = &(*inner)["k"];
        EXPECT_EQ(*inner, "[nested too deeply]");
    }
}

// Every text of a hook input is kept up to a bound, cut on a character
// boundary with a note of what was left out; credentials are taken out of
// the whole text before it is cut, so no part of one is kept.
TEST(SessionFileFormat, LongTextsAreCutBeforeTheyAreStored) {
    using ingest::kMaxStoredTextBytes;
    const std::string key = "AKIAIOSFODNN7EXAMPLE";
    const std::string big(200 * 1024, 'b');
    std::string accented = "x";  // two-byte characters from an odd offset on
    while (accented.size() < 2 * kMaxStoredTextBytes) accented += "\xC3\xA9";
    // The key straddles the bound.
    const std::string keyed = std::string(kMaxStoredTextBytes - 8, 'y') + " " + key + " " + big;
    auto hook = [](const char* name, Json body) {
        body["session_id"] = "long";
        body["hook_event_name"] = name;
        return body;
    };
    const std::vector<Json> bodies = {
        hook("UserPromptSubmit", {{"prompt", accented}}),
        hook("UserPromptSubmit", {{"prompt", keyed}}),
        hook("PreToolUse", {{"tool_name", std::string(1 << 20, 'T')},
                            {"tool_input", {{"command", big}, {"file_path", "/" + big}}}}),
        hook("PostToolUseFailure", {{"tool_name", "Bash"}, {"error", big}}),
    };
    TempDir tmp;
    Router router(route_table(), serve_index, stream_route_table());
    {
        auto store = new_store();
        auto app = make_app_state(store, tavri::testing::env_at(tmp.path));
        for (const Json& body : bodies) {
            Request req = post_request("/api/v1/ingest/hook", body);
            ASSERT_EQ(router.dispatch(*app, req).status, 200u);
        }
        ASSERT_EQ(save_sessions(*store, tmp.path).written, 1u);
    }
    const std::string file = read_file(tmp.path / "long.json");
    EXPECT_LT(file.size(), 1u << 20);  // of 2.3 MiB sent
    EXPECT_EQ(file.find("AKIAIOSF"), std::string::npos);
    EXPECT_EQ(file.find("\xEF\xBF\xBD"), std::string::npos);  // no character split
    auto store = new_store();
    ASSERT_EQ(load_sessions(*store, tmp.path, now_utc()), 1u);
    const auto events = store->read("long", [](const SessionRecord& s) { return s.events; });
    ASSERT_TRUE(events.has_value());
    std::vector<std::string> texts;
    for (const auto& e : *events) {
        if (const auto* m = std::get_if<ev::MessageSent>(&e)) texts.push_back(std::get<mc::Text>(m->content).text);
        if (const auto* start = std::get_if<ev::ToolCallStart>(&e)) {
            EXPECT_LE(start->tool.size(), ingest::kMaxToolNameBytes + 30);
            texts.push_back(start->args["command"]);
            texts.push_back(start->args["file_path"]);
        }
        if (const auto* end = std::get_if<ev::ToolCallEnd>(&e)) texts.push_back(end->result.content);
    }
    ASSERT_EQ(texts.size(), 5u);
    for (const std::string& t : texts) {
        EXPECT_LE(t.size(), kMaxStoredTextBytes + 40);
        EXPECT_NE(t.find(" more bytes"), std::string::npos) << t.size() << " " << t.substr(t.size() > 80 ? t.size() - 80 : 0);
    }
    // The accented prompt is cut after a whole character.
    EXPECT_NE(texts[0].find("\xC3\xA9 [... "), std::string::npos);
}
