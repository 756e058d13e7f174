// Reading session files at start-up: the direct reader must give exactly the
// record the parsed-tree path gives, for ordinary files, odd but valid ones,
// the ones it leaves to the tree path and broken ones.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/server/store/session_file_reader.h"
#include "tavri/server/store/store.h"

using namespace tavri;
using namespace tavri::server;

namespace {

// The record as every view sees it (the load time aside), plus the event
// list itself and the write-back mark.
std::string fingerprint(const std::optional<SessionFileContent>& c) {
    // An absent result gets a text no JSON dump can produce, so "refused" and "read" never compare
    // equal.
    if (!c) return "not a session file";
    // Serialising through the file format compares every stored field; created_at is erased
    // because each read stamps it with its own load time.
    Json j = session_to_file_json(c->record);
    j.erase("created_at");
    std::string events;
    // Events are listed one per line through debug_text, so a mismatch points at the event that
    // differs.
    for (const auto& e : c->record.events) events += debug_text(e) + "\n";
    // refused_text is part of the fingerprint, so both readers must also agree on what they
    // dropped.
    return fmt::format("{}\nrefused={}\n{}", j.dump(1), refused_text(c->refused), events);
}

// Events of every kind, in the forms a file may hold them: escapes, raw
// UTF-8, every number form, repeated and unknown members, and events the
// loading rules skip (missing or mistyped fields, unknown tags).
const std::vector<std::string> kEvents = {
    R"({"type":"started","agent_id":"a1","task":"fix \"it\"\n\tnow \u00e9\ud83d\ude00 ü","timestamp":"2024-01-31T12:00:00Z"})",
    R"({"agent_id":"a1","summary":"done","timestamp":"2024-01-31T12:00:01.250Z","type":"completed"})",
    R"({"type":"failed","agent_id":"a1","error":"\\\/\b\f\r","timestamp":"2024-01-31T12:00:02.123456789Z"})",
    R"({"type":"forked","parent_id":"p","child_id":"c","task":"t","timestamp":"2024-01-31T13:00:02+02:00"})",
    R"({"type":"thinking_start","agent_id":"a1","timestamp":"2024-01-31t12:00:03z"})",
    R"({"type":"thinking_delta","agent_id":"a1","text":"\u0000nul","timestamp":"2024-01-31 12:00:04Z"})",
    R"({"type":"thinking_end","agent_id":"a1","timestamp":"2024-01-31T12:00:05Z","extra":[1,{"x":null}]})",
    R"({"type":"tool_call_start","agent_id":"a1","tool":"Read","args":{"n":-0,"f":-1.5e-3,"big":18446744073709551615,"neg":-9223372036854775808,"e":1E+2,"z":0.0,"dup":1,"dup":"two","t":true,"nested":[[],{},[null,false]],"k\u00e9y":"v"},"timestamp":"2024-01-31T12:00:06Z"})",
    R"({"type":"tool_call_start","agent_id":"a1","tool":"Bash","args":"just text","timestamp":"2024-01-31T12:00:06Z"})",
    R"({"type":"tool_call_end","agent_id":"a1","tool":"Read","result":{"content":"ok","is_error":false,"duration_ms":12,"token_count":-0},"timestamp":"2024-01-31T12:00:07Z"})",
    R"({"type":"tool_call_end","agent_id":"a1","tool":"Read","tool":"Write","result":{"token_count":1,"duration_ms":0,"is_error":true,"content":"x","more":{}},"timestamp":"2024-01-31T12:00:07Z"})",
    R"({"type":"tool_call_cached","agent_id":"a1","tool":"Grep","timestamp":"2024-01-31T12:00:08Z"})",
    R"({"type":"message_sent","from":"a","to":["b","c\n"],"content":{"type":"text","text":"hi"},"timestamp":"2024-01-31T12:00:09Z"})",
    R"({"type":"message_sent","from":"a","to":[],"content":{"type":"tool_call","name":"n","args":[1,2.5]},"timestamp":"2024-01-31T12:00:09Z"})",
    R"({"type":"message_received","from":"a","to":"b","content":{"type":"structured","k":{"v":1},"type":"structured"},"timestamp":"2024-01-31T12:00:10Z"})",
    R"({"type":"message_received","from":"a","to":"b","content":{"type":"task","description":"d"},"timestamp":"2024-01-31T12:00:10Z"})",
    R"({"type":"token_usage","agent_id":"a1","input":100,"output":0,"cache_read":18446744073709551615,"cache_write":7,"model":"m","timestamp":"2024-01-31T12:00:11Z"})",
    R"({"type":"context_pressure","agent_id":"a1","current_ratio":1,"trend":-0.25,"timestamp":"2024-01-31T12:00:12Z"})",
    R"({"type":"context_pressure","agent_id":"a1","current_ratio":-3,"trend":12345678901234567890,"timestamp":"2024-01-31T12:00:12Z"})",
    R"({"type":"state_transition","agent_id":"a1","from":"x","to":"y","condition":"","timestamp":"2024-01-31T12:00:13Z"})",
    R"({"type":"output_delta","agent_id":"a1","text":"😀 raw","timestamp":"2024-01-31T12:00:14Z"})",
    R"({"type":"output_complete","agent_id":"a1","content":"all","timestamp":"2024-01-31T12:00:15Z"})",
    R"({"type":"output_complete","agent_id":"a1","content":"all","timestamp":"2024-01-31T12:00:15Z","type":"completed","summary":"s"})",
    R"({"type":"out\u0070ut_delta","agent_id":"a1","text":"escaped tag","timestamp":"2024-01-31T12:00:16Z"})",
    // Skipped by the loading rules:
    R"({"type":"token_usage","agent_id":"a1","input":1.0,"output":0,"cache_read":0,"cache_write":0,"model":"m","timestamp":"2024-01-31T12:00:11Z"})",
    R"({"type":"token_usage","agent_id":"a1","input":-1,"output":0,"cache_read":0,"cache_write":0,"model":"m","timestamp":"2024-01-31T12:00:11Z"})",
    R"({"type":"tool_call_end","agent_id":"a1","tool":"Read","result":{"content":"ok","is_error":0,"duration_ms":1,"token_count":1},"timestamp":"2024-01-31T12:00:07Z"})",
    R"({"type":"tool_call_end","agent_id":"a1","tool":"Read","result":"ok","timestamp":"2024-01-31T12:00:07Z"})",
    R"({"type":"message_sent","from":"a","to":["b",1],"content":{"type":"text","text":"hi"},"timestamp":"2024-01-31T12:00:09Z"})",
    R"({"type":"message_sent","from":"a","to":["b"],"content":{"type":"video"},"timestamp":"2024-01-31T12:00:09Z"})",
    R"({"type":"context_pressure","agent_id":"a1","current_ratio":"1","trend":0,"timestamp":"2024-01-31T12:00:12Z"})",
    R"({"type":"started","agent_id":"a1","task":"t","timestamp":"2024-02-30T12:00:00Z"})",
    R"({"type":"started","agent_id":"a1","task":"t","timestamp":5})",
    R"({"type":"started","agent_id":"a1","timestamp":"2024-01-31T12:00:00Z"})",
    R"({"type":"teleported","agent_id":"a1","timestamp":"2024-01-31T12:00:00Z"})",
    R"({"type":7,"agent_id":"a1","timestamp":"2024-01-31T12:00:00Z"})",
    R"({"agent_id":"a1","timestamp":"2024-01-31T12:00:00Z"})",
    R"("not an event")",
    R"([{"type":"thinking_start","agent_id":"a1","timestamp":"2024-01-31T12:00:03Z"}])",
    R"(null)",
};

// Elements are joined with sep and no leading separator: {"a","b"} with "," gives "[a,b]"; the
// whitespace separator used below tests spacing around commas.
std::string events_array(const std::vector<std::string>& events, const char* sep = ",") {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) out += (i ? sep : "") + events[i];
    return out + "]";
}

// The health score mixes integer and decimal dimensions and one null, and is placed in every
// session built below.
const std::string kHealth =
    R"({"agent_id":"a1","overall":71.5,"dimensions":{"token_efficiency":1,"latency":0.5,"cost":2,"accuracy":3,)"
    R"("orchestration":4,"communication":null,"security":5,"reliability":6,"context_quality":7,"memory":0.25,)"
    R"("compliance":8},"trend":"Improving"})";

// A whole session file around an events array (or any value for it).
std::string session(const std::string& events, const std::string& extra = "") {
    // Keys follow sorted order as a save writes them; extra goes before the closing brace, so it
    // can repeat a member already present to test last-wins handling.
    return R"({"agent_type":"claude-code","completed_at":null,"context_pressure_history":[0.5],)"
           R"("created_at":"2024-01-31T12:00:00+00:00","detections_count":3,"event_count":99,"events":)" +
           events + R"(,"health_score":)" + kHealth +
           R"(,"id":"sess-1","interventions_count":0,"model_name":"claude","observations_count":5,"preset":"claude-code",)"
           R"("prompt_history":["one",2,"thr\"ee"],"status":"running","stop_reason":null,"subagent_count":2,)"
           R"("task":"the task","tokens_from_transcript":true,"tool_counts":{"Read":3},"tool_errors":{},)"
           R"("total_cache_read":1,"total_cache_write":2,"total_input_tokens":3,"total_output_tokens":4,)"
           R"("transcript":{"path":"/t.jsonl","offset":10,"file_id":3,"skip_line":false,"message_ids":["m1","m2"],)"
           R"("cli_cost":{"total_cost_usd":0.5}},"user_prompt_count":1)" +
           extra + "}";
}

struct Case {
    const char* what;
    std::string text;
    // When false, the direct reader must return nothing and leave the text to the tree path,
    // whether that path accepts it or refuses it.
    bool direct;  // read by the direct reader itself (else left to the tree path)
};

std::vector<Case> cases() {
    std::vector<std::string> many;
    // 1005 events, more than a session holds, so both readers must agree on which ones are kept.
    for (int i = 0; i < 1005; ++i)
        many.push_back(fmt::format(R"({{"type":"output_delta","agent_id":"a","text":"{}","timestamp":"2024-01-31T12:00:00Z"}})", i));
    // 300 levels of nesting are left to the tree path while 250 are read directly, so the direct
    // reader's depth limit lies between the two.
    std::string deep = std::string(300, '[') + std::string(300, ']');
    std::string deep_ok = std::string(250, '[') + std::string(250, ']');
    return {
        {"every kind of event", session(events_array(kEvents)), true},
        {"pretty-printed", session(events_array(kEvents, " ,\n\t\r ")), true},
        {"as a save writes it", [] {
             // A record built in memory and dumped with two-space indentation gives the exact form
             // a save writes.
             auto s = SessionState::create("saved", "t", "solo", "solo", now_utc());
             s.events.push_back(ev::OutputDelta{"a", "x\n\"y\" é", Timestamp{} + std::chrono::seconds(1700000000)});
             s.events.push_back(ev::ToolCallStart{"a", "Read", Json{{"f", 1.25}, {"g", {1, -2}}}, Timestamp{}});
             // A default health score makes the health_score member non-null.
             s.health_score = HealthScore{};
             return session_to_file_json(s).dump(2);
         }(), true},
        {"no events member", R"({"id":"x","event_count":7,"status":"completed"})", true},
        {"empty events", session("[]"), true},
        {"events not an array", session(R"({"a":1})"), true},
        {"more than the in-memory bound", session(events_array(many)), true},
        {"events given twice, the last wins", session(events_array({kEvents[0]}), R"(,"events":[])"), true},
        {"events array then a non-array", session(events_array({kEvents[0]}), R"(,"events":5)"), true},
        {"members repeated, the last wins", session("[]", R"(,"status":"cancelled","id":"sess-2","task":7)"), true},
        {"nesting at the limit", session("[]", R"(,"x":)" + deep_ok), true},
        {"empty object", "{}", true},
        {"unknown status, odd counts", R"({"id":"x","status":"cancelled","event_count":-0,"subagent_count":1.5})", true},
        // Left to the tree path (which accepts or refuses them):
        {"byte-order mark", "\xEF\xBB\xBF" + session("[]"), false},
        {"integer beyond 64 bits", session("[]", R"(,"x":18446744073709551616)"), false},
        {"double out of range", session("[]", R"(,"x":1e400)"), false},
        {"double out of range in a member no event reads",
         session(R"([{"type":"thinking_start","agent_id":"a1","timestamp":"2024-01-31T12:00:03Z","x":-1e999}])"), false},
        {"integer too long even for a double", session("[]", R"(,"x":)" + std::string(400, '9')), false},
        {"escaped member name in an event",
         session(R"([{"type":"thinking_start","agent\u005fid":"a1","timestamp":"2024-01-31T12:00:03Z"}])"), false},
        {"nested too deeply", session("[]", R"(,"x":)" + deep), false},
        {"not an object", "[1,2]", false},
        {"not JSON", session("[]").substr(0, 500), false},
        {"trailing text", session("[]") + " x", false},
        {"invalid UTF-8", session("[]", ",\"x\":\"\xC3\x28\""), false},
        {"lone low surrogate", session("[]", R"(,"x":"\udc00")"), false},
        {"control character in a text", session("[]", ",\"x\":\"a\tb\""), false},
        {"empty text", "", false},
    };
}

}  // namespace

// Across all cases, the direct reader answers exactly when the case says so, and the combined
// read_session_text must equal the tree path whether it read directly or fell back.
TEST(SessionFileReader, ReadsEveryFileAsTheTreePathDoes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // The tree-path result is the reference every other read is compared against.
        const auto dom = read_session_text_dom(c.text);
        const auto direct = read_session_text_direct(c.text);
        EXPECT_EQ(direct.has_value(), c.direct);
        // A direct result is compared only when present; its absence means "left to the tree
        // path", not "not a session file".
        if (direct) EXPECT_EQ(fingerprint(direct), fingerprint(dom));
        EXPECT_EQ(fingerprint(read_session_text(c.text)), fingerprint(dom));
    }
}

TEST(SessionFileReader, KeepsTheLoadingRulesOfAnOrdinaryFile) {
    const auto read = read_session_text_direct(session(events_array(kEvents)));
    ASSERT_TRUE(read);
    const SessionRecord& s = read->record;
    // 24 of the elements are events; the file lists them newest first.
    ASSERT_EQ(s.events.size(), 24u);
    EXPECT_EQ(s.event_count, 99u);  // received, not held
    // The file lists events newest first and memory holds them oldest first, so the first element,
    // "started", ends up at the back.
    EXPECT_EQ(event_tag(s.events.back()), std::string("started"));
    // The escapes decode into real characters, including the surrogate pair that becomes one
    // emoji.
    EXPECT_EQ(std::get<ev::Started>(s.events.back()).task, "fix \"it\"\n\tnow \u00e9\U0001F600 ü");
    // What did not read is named: elements that are no events, a prompt
    // that is no text, and the members this version does not store.
    EXPECT_EQ(refused_text(read->refused),
              fmt::format("{} of {} events, 1 of 3 prompt_history", kEvents.size() - 24, kEvents.size()));
    // Text prompts keep their order, and the non-text one is removed.
    EXPECT_EQ(s.prompt_history, (std::deque<std::string>{"one", "thr\"ee"}));
    EXPECT_EQ(s.status, SessionStatus::Running);
    ASSERT_TRUE(s.health_score);
    EXPECT_EQ(s.health_score->overall, 71.5);
    EXPECT_EQ(s.transcript.message_ids.size(), 2u);
}

// Damaged copies of a rich file (bytes dropped, changed, inserted; the text
// cut short): every copy must read the same both ways, whether it is still
// a session file or not.
TEST(SessionFileReader, DamagedFilesReadTheSameBothWays) {
    // The base text is the rich session with every kind of event, joined with ", ".
    const std::string base = session(events_array(kEvents, ", "));
    // The replacement characters mix JSON punctuation, number and literal characters, a newline
    // and non-ASCII bytes, so edits land on both grammar and encoding.
    const std::string alphabet = "\"\\{}[],:0-9e.+uE tfn\n\x80\xC3\xA9\xED\xF4\xFF";
    // A fixed seed makes every round reproducible, so a "round N" failure can be replayed.
    std::mt19937 rng(20261212);
    std::size_t direct = 0, sessions = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        // Each round applies one to three edits.
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k) {
            // at is below text.size(); the text is never empty here because of the reset below.
            const std::size_t at = rng() % text.size();
            const char ch = alphabet[rng() % alphabet.size()];
            // The four edits drop one to three bytes, replace one, insert one, or cut the text at
            // the position.
            switch (rng() % 4) {
                case 0: text.erase(at, 1 + rng() % 3); break;
                case 1: text[at] = ch; break;
                case 2: text.insert(at, 1, ch); break;
                default: text.resize(at); break;
            }
            // An edit that leaves nothing is replaced by "{" so the next rng() % text.size() never
            // divides by zero.
            if (text.empty()) text = "{";
        }
        const auto dom = read_session_text_dom(text);
        const auto fast = read_session_text_direct(text);
        if (fast) {
            ++direct;
            // ASSERT stops at the first mismatch and reports its round.
            ASSERT_EQ(fingerprint(fast), fingerprint(dom)) << "round " << round;
        }
        if (dom) ++sessions;
        // The combined entry must match the tree path in every round, including those the direct
        // reader declines.
        ASSERT_EQ(fingerprint(read_session_text(text)), fingerprint(dom)) << "round " << round;
    }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(direct, 300u);
    EXPECT_GT(sessions, 300u);
    // 3000 minus the sessions read gives the rounds that are no session file at all.
    EXPECT_GT(3000u - sessions, 300u);
}
