// Session views: the shared session shapes and the pieces of the analysis
// report, built from hand-made session records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "tavri/core/platform.h"
#include "tavri/core/text.h"
#include "tavri/server/app/app.h"
#include "tavri/server/telemetry/price_table.h"
#include "tavri/server/analysis/report.h"
#include "tavri/server/analysis/summaries.h"
#include "tavri/server/analysis/texts.h"
#include "tavri/server/analysis/timeline.h"
#include "tavri/server/views/session_json.h"
#include "tavri/server/store/store.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::analysis;

namespace {

// Fixed instants counted from 1700000000 seconds after the epoch, so at(0) renders as
// 2023-11-14T22:13:20+00:00 in the report's times.
Timestamp at(int secs) { return Timestamp{} + std::chrono::seconds(1700000000 + secs); }

// A fresh record for each test; tests then push events onto it or set figures directly on it.
SessionState session() { return SessionState::create("s1", "fix the bug", "claude-code", "claude-code", now_utc()); }

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A string counts as valid UTF-8 when sanitizing it changes nothing.
bool valid_utf8(const std::string& s) { return text::sanitize_utf8(s) == s; }

// Event builders, all defaulting to the instant at(0). An end's result carries its content, its
// error flag and its duration in milliseconds.
ev::ToolCallStart start(const std::string& agent, const std::string& tool, Json args, int t = 0) {
    return {agent, tool, std::move(args), at(t)};
}
ev::ToolCallEnd end(const std::string& agent, const std::string& tool, const std::string& content,
                    bool is_error = false, std::uint64_t ms = 0, int t = 0) {
    return {agent, tool, ToolResult{content, is_error, ms, 0}, at(t)};
}
// A prompt is a text message from "user" addressed to "agent", the shape the prompt and event-log
// views recognise as a user prompt.
ev::MessageSent prompt(const std::string& text, int t = 0) {
    return {"user", {"agent"}, mc::Text{text}, at(t)};
}

// A string of `n` bytes whose 3-byte characters straddle many cut points.
std::string euro_text(std::size_t n) {
    // Adds the 3-byte "€" while a whole one still fits, then pads with "x". For example,
    // euro_text(1200) is 400 euros, and euro_text(1201) is 400 euros plus one "x".
    std::string s;
    while (s.size() + 3 <= n) s += "€";
    while (s.size() < n) s += "x";
    return s;
}

}  // namespace

// The table covers the edges of cut_with_ellipsis. A string exactly max bytes long is unchanged,
// one byte longer is cut to max with "..." appended, and a cut never ends inside a multi-byte
// character.
TEST(SessionViewsTexts, ByteCutsStayValidUtf8) {
    struct Case {
        std::string input;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"short", 80, "short"},
        {std::string(80, 'a'), 80, std::string(80, 'a')},
        {std::string(81, 'a'), 80, std::string(80, 'a') + "..."},
        // "é" takes bytes 1-2: a cut after byte 2 would split it.
        {"aéb", 2, "a..."},
        {"aéb", 3, "aé..."},
        // A 3-byte character spanning bytes 79-81 is dropped whole.
        {std::string(79, 'a') + "€z", 80, std::string(79, 'a') + "..."},
    };
    for (const auto& c : cases) {
        std::string got = cut_with_ellipsis(c.input, c.max);
        EXPECT_EQ(got, c.expected) << c.input;
        EXPECT_TRUE(valid_utf8(got));
    }

    // Every cut the report makes, with multi-byte text at every offset.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        // Prefixing 0, 1 or 2 "x" bytes moves every "€" boundary, so over the three passes each
        // fixed cut offset falls once on each byte of a character.
        std::string content = std::string(shift, 'x') + euro_text(1200);
        SessionState s = session();
        // The same content feeds every place the report cuts text: a tool argument, results from
        // three agents, the prompt and a URL argument.
        s.events.push_back(start("a", "Bash", Json{{"command", content}}));
        s.events.push_back(end("a", "Bash", content));
        s.events.push_back(end("b", "Read", content));
        s.events.push_back(end("c", "Bash", content));
        s.events.push_back(prompt(content));
        s.events.push_back(ev::ToolCallStart{"d", "WebFetch", Json{{"url", content}}, at(0)});
        Json report = build_analysis(s, at(10));
        std::string dumped = report.dump();  // throws on invalid UTF-8
        EXPECT_TRUE(valid_utf8(dumped));
        // Entry 0 of the log is the tool start; entry 1 is the first tool end, whose result is cut
        // near 500 bytes.
        const Json& log_end = report["event_log"][1];
        std::string shown = log_end["result"];
        EXPECT_LE(shown.find("... ["), 500u);
        // The note counts exactly the bytes not shown.
        std::size_t kept = shown.find("... [");
        // The note reports content.size() - kept, so when a cut is moved back by a character,
        // those bytes also count as not shown.
        EXPECT_EQ(shown.substr(kept), "... [" + std::to_string(content.size() - kept) + " more chars]");
        EXPECT_EQ(log_end["result_full_len"], content.size());
        // The tool-instance view cuts near 300 bytes and notes the full size rather than the
        // remainder.
        std::string inst = report["tool_instances"][0]["result"];
        EXPECT_TRUE(text::ends_with(inst, "... [" + std::to_string(content.size()) + " total chars]"));
        EXPECT_LE(inst.find("... ["), 300u);

        // Every other text is an excerpt, and so is a tool input too long to show.
        const std::string longer = std::string(shift, 'x') + euro_text(kMaxAnswerTextBytes + 100);
        // The text is 100 bytes past the limit, so both the prompt text and the command argument
        // have to be excerpted.
        SessionState big = session();
        big.events.push_back(start("a", "Bash", Json{{"command", longer}}));
        big.events.push_back(prompt(longer));
        Json excerpts = build_analysis(big, at(10));
        EXPECT_TRUE(valid_utf8(excerpts.dump()));
        std::string said = excerpts["prompt_instances"][0]["text"];
        // Excerpts mark the cut with " [... N more bytes]", a different note from the event log's.
        std::size_t cut = said.find(" [... ");
        ASSERT_NE(cut, std::string::npos);
        EXPECT_LE(cut, kMaxAnswerTextBytes);
        EXPECT_GT(cut, kMaxAnswerTextBytes - 4);  // a three-byte character at most moves the cut back
        EXPECT_EQ(said.substr(cut), " [... " + std::to_string(longer.size() - cut) + " more bytes]");
        EXPECT_EQ(excerpts["prompt_instances"][0]["text_len"], longer.size());
        // A tool input too long to show changes from an object into a string that begins as the
        // JSON text of the arguments.
        const Json& args = excerpts["event_log"][0]["args"];
        ASSERT_TRUE(args.is_string());
        EXPECT_TRUE(text::starts_with(args.get<std::string>(), "{\"command\":\"" + std::string(shift, 'x')));
    }
}

// Each view cuts the same 1000-byte result at its own length: 500 bytes plus the remainder in the
// event log, 300 plus the total in tool instances, and 200 plus a bare "..." in the hook trace.
TEST(SessionViewsTexts, LongResultsAreShortenedWithTheirNotes) {
    SessionState s = session();
    const std::string content(1000, 'r');
    s.events.push_back(end("a", "Read", content));
    Json report = build_analysis(s, at(0));
    EXPECT_EQ(report["event_log"][0]["result"], std::string(500, 'r') + "... [500 more chars]");
    EXPECT_EQ(report["tool_instances"][0]["result"], std::string(300, 'r') + "... [1000 total chars]");
    EXPECT_EQ(report["tool_instances"][0]["result_full_len"], 1000);
    EXPECT_EQ(report["hook_trace"][0]["events"][0]["result_preview"], std::string(200, 'r') + "...");
}

// Under a minute shows seconds; under an hour, minutes and seconds; from an hour on, hours and
// minutes with seconds dropped (7384 s is 2h 3m). Negative values stay in seconds whatever their
// size.
TEST(SessionViewsTexts, FormatDuration) {
    struct Case {
        std::int64_t secs;
        const char* text;
    } cases[] = {{0, "0s"}, {42, "42s"}, {59, "59s"}, {60, "1m 0s"}, {125, "2m 5s"}, {3599, "59m 59s"},
                 {3600, "1h 0m"}, {7384, "2h 3m"}, {-5, "-5s"}, {-4000, "-4000s"}};
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.secs), c.text) << c.secs;
}

// The family is picked from the model name regardless of letter case. Prices are per token, so the
// table's per-million figures are multiplied back by 1e6. Unknown names and an absent model both
// fall back to 3 and 15 per million.
TEST(SessionViewsTexts, PriceTable) {
    struct Case {
        std::optional<std::string> model;
        const char* family;
        double in, out;
    } cases[] = {
        {"claude-opus-4-8", "Claude Opus", 15, 75},
        {"Claude-3-5-SONNET", "Claude Sonnet", 3, 15},
        {"claude-3-haiku", "Claude Haiku", 0.80, 4},
        {"claude-fable", "Claude Fable", 3, 15},
        {"claude-instant", "Claude (default)", 3, 15},
        {"gpt-4o-mini", "GPT-4o", 2.50, 10},
        {"gpt-4-turbo", "GPT-4", 30, 60},
        {"gpt-3.5-turbo", "GPT-3.5", 0.50, 1.50},
        {"o3-mini", "OpenAI o-series", 15, 60},
        {"o1-preview", "OpenAI o-series", 15, 60},
        {"gpt-5", "GPT (default)", 2.50, 10},
        {"deepseek-chat", "DeepSeek", 0.27, 1.10},
        {"gemini-1.5-pro", "Gemini", 1.25, 5},
        {"llama-3", "unknown (using default)", 3, 15},
        {std::nullopt, "unknown (using default)", 3, 15},
    };
    for (const auto& c : cases) {
        ModelPrice p = price_for_model(c.model);
        EXPECT_EQ(p.family, c.family) << c.model.value_or("(none)");
        EXPECT_NEAR(p.input_per_token * 1e6, c.in, 1e-9);
        EXPECT_NEAR(p.output_per_token * 1e6, c.out, 1e-9);
    }
}

TEST(SessionViewsTexts, VerdictsAndStopAnalysis) {
    // Builds a score with only its overall value set, the one figure the verdict reads.
    auto score = [](double overall) {
        HealthScore h;
        h.overall = overall;
        return std::optional<HealthScore>(h);
    };
    struct Verdict {
        std::optional<HealthScore> score;
        const char* text;
    } verdicts[] = {
        {std::nullopt, "No health data yet"},
        {score(1.0), "Healthy — agent performing well across all dimensions"},
        {score(0.81), "Healthy — agent performing well across all dimensions"},
        {score(0.8), "Moderate — some dimensions need attention"},
        {score(0.61), "Moderate — some dimensions need attention"},
        {score(0.6), "Degraded — multiple issues detected"},
        {score(0.41), "Degraded — multiple issues detected"},
        {score(0.4), "Critical — agent requires immediate intervention"},
        {score(0.0), "Critical — agent requires immediate intervention"},
    };
    // Each threshold is exclusive: 0.81 is healthy but 0.8 moderate, 0.61 moderate but 0.6
    // degraded, 0.41 degraded but 0.4 critical.
    for (const auto& v : verdicts) EXPECT_EQ(health_verdict(v.score), v.text);

    struct Stop {
        SessionStatus status;
        std::optional<std::string> reason;
        const char* text;
    } stops[] = {
        {SessionStatus::Running, std::nullopt, "🟢 Still running"},
        {SessionStatus::Pending, std::nullopt, "Status: Pending"},
        {SessionStatus::Completed, std::nullopt, "Status: Completed"},
        {SessionStatus::Completed, "end_turn", "✅ Completed: end_turn"},
        {SessionStatus::Failed, "Failed: boom", "❌ Failed: Failed: boom"},
        {SessionStatus::Running, "end_turn", "Status: Running"},
        {SessionStatus::Paused, "x", "Status: Paused"},
        {SessionStatus::Cancelled, std::nullopt, "Status: Cancelled"},
    };
    // A reason is shown only with Completed or Failed, and a running session without a reason
    // reads as still running. Every other combination falls back to "Status: " plus the status
    // name. The failure reason is printed as given, so "Failed: boom" becomes "Failed: Failed:
    // boom".
    for (const auto& s : stops) EXPECT_EQ(stop_analysis(s.status, s.reason), s.text);
}

// Each known dimension has its own sentence. Costs show four decimals, fractions become
// percentages (0.256 gives 26%, 0.125 gives 12.5%) and latencies are rounded to whole ms. An
// unknown dimension shows its name and the object's JSON, and a missing one is called "unknown".
TEST(SessionViewsTexts, DescribeObservation) {
    struct Case {
        Json obs;
        const char* text;
    } cases[] = {
        {{{"dimension", "cost"}, {"cost_per_turn", 0.00123}, {"total_cost", 1.5}}, "Cost: $0.0012 per turn, $1.5000 total"},
        {{{"dimension", "orch"}, {"active_agents", 3}, {"total_forks", 2}}, "Orchestration: 3 agents, 2 forks"},
        {{{"dimension", "comm"}, {"message_count", 7}}, "Communication: 7 agent messages"},
        {{{"dimension", "token"}, {"total_tokens", 1200}, {"cache_hit_rate", 0.256}},
         "Token usage: 1200 total tokens, 26% cache hit rate"},
        {{{"dimension", "memory"}, {"usage_pct", 0.5}}, "Memory: 50% context window used"},
        {{{"dimension", "latency"}, {"count", 4}, {"p50_ms", 120.4}, {"p95_ms", 900}},
         "Latency: 4 calls, p50=120ms, p95=900ms"},
        {{{"dimension", "accuracy"}, {"lint_errors", 2}, {"test_pass_rate", 0.9}}, "Accuracy: 2 lint errors, 90% test pass rate"},
        {{{"dimension", "security"}, {"issues_found", 1}, {"secret_leaks", 1}}, "Security: 1 issues, 1 potential secret leaks"},
        {{{"dimension", "diversity"}, {"similarity_score", 0.333}}, "Diversity: 33% output similarity (lower is better)"},
        {{{"dimension", "compliance"}, {"violations", 0}}, "Compliance: 0 policy violations detected"},
        {{{"dimension", "reliability"}, {"total_ops", 10}, {"error_rate", 0.125}}, "Reliability: 10 operations, 12.5% error rate"},
        {{{"dimension", "context_quality"}, {"unique_files", 5}, {"redundancy_ratio", 0.4}},
         "Context: 5 unique files tracked, 40% redundancy"},
        // Missing or mistyped numbers count as 0; counts must be non-negative integers.
        {{{"dimension", "orch"}, {"active_agents", "three"}, {"total_forks", -1}}, "Orchestration: 0 agents, 0 forks"},
        {{{"dimension", "cost"}}, "Cost: $0.0000 per turn, $0.0000 total"},
        {{{"dimension", "custom"}, {"a", 1}}, "custom: {\"a\":1,\"dimension\":\"custom\"}"},
        {{{"b", true}}, "unknown: {\"b\":true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_observation(c.obs), c.text) << c.obs.dump();
}

// Shell commands are cut at 80 characters and search queries at 60, each with "...". A missing or
// non-string argument shows "?". Tools without a form of their own, Task included, print the tool
// name, a colon and the arguments' JSON.
TEST(SessionViewsTexts, ToolDetailFromArguments) {
    struct Case {
        const char* tool;
        Json args;
        std::string text;
    } cases[] = {
        {"Read", {{"file_path", "/a.py"}}, "Read /a.py"},
        {"Read", Json::object(), "Read ?"},
        {"Edit", {{"file_path", "/b.py"}}, "Edit → /b.py"},
        {"Write", {{"file_path", 3}}, "Write → ?"},
        {"Grep", {{"pattern", "TODO"}}, "grep: TODO"},
        {"Glob", {{"pattern", "**/*.rs"}}, "glob: **/*.rs"},
        {"Bash", {{"command", "ls -la"}}, "$ ls -la"},
        {"PowerShell", {{"command", std::string(90, 'c')}}, "$ " + std::string(80, 'c') + "..."},
        {"WebFetch", {{"url", "https://x.test"}}, "WebFetch: https://x.test"},
        {"WebSearch", {{"query", std::string(61, 'q')}}, "WebSearch: " + std::string(60, 'q') + "..."},
        {"WebSearch", Json::object(), "WebSearch: ?"},
        {"Task", {{"description", "do it"}}, "Task: {\"description\":\"do it\"}"},
        // The generic form cuts by characters, not bytes.
        {"Mcp", {{"k", repeat("é", 70)}}, "Mcp: {\"k\":\"" + repeat("é", 54)},
    };
    // The last case keeps 60 characters of JSON text: 6 for {"k":" and 54 two-byte "é" (108
    // bytes), with no ellipsis.
    for (const auto& c : cases) EXPECT_EQ(format_tool_detail(c.tool, c.args), c.text) << c.tool;
}

// With no start to pair with, the display is built from the result's first line, with "\r"
// dropped. Reads and searches get a tool prefix and shells get "$ ", cut at 80 characters. Short
// Write and Task results show as they are (Write up to 99 bytes, Task up to 79). Longer or empty
// ones, and any WebFetch, read as completed, and a shell whose first line is empty reads as
// executed.
TEST(SessionViewsTexts, ArgumentsRecoveredFromResults) {
    const std::string long_line(85, 'l');
    struct Case {
        const char* tool;
        std::string result;
        std::string text;
    } cases[] = {
        {"Read", "Read /a.py\nResult: body", "Read: Read /a.py"},
        {"Grep", "", "Grep: "},
        {"Glob", long_line, "Glob: " + std::string(80, 'l') + "..."},
        {"Bash", "Command: ls\r\nResult: x", "$ Command: ls"},
        {"Bash", "\nsecond", "Bash executed"},
        {"PowerShell", "", "PowerShell executed"},
        {"Edit", "Modified /b.py\nok", "Modified /b.py"},
        {"Write", std::string(99, 'w'), std::string(99, 'w')},
        {"Write", std::string(100, 'w'), "Write completed"},
        {"Edit", "", "Edit completed"},
        {"WebFetch", "page", "WebFetch completed"},
        {"Task", "Task called", "Task: Task called"},
        {"Task", std::string(79, 't'), "Task: " + std::string(79, 't')},
        {"Task", std::string(80, 't'), "Task completed"},
        {"Task", "", "Task completed"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_args_from_result(c.tool, c.result), c.text) << c.tool << " " << c.result;
}

// Each agent holds at most one pending start. A new start replaces it, and the agent's next end
// consumes it whatever the tool. Only when the tools match are the start's arguments shown;
// otherwise, and when nothing is pending, the display is recovered from the result.
TEST(SessionViewsAnalysis, ToolInstancesPairStartsByAgent) {
    SessionState s = session();
    s.events.push_back(start("a", "Read", {{"file_path", "/one.py"}}));          // 1
    s.events.push_back(start("b", "Bash", {{"command", "make"}}));               // 2
    s.events.push_back(end("b", "Bash", "Command: make\nResult: ok", false, 40)); // 3: matches b's start
    s.events.push_back(end("a", "Read", "Read /one.py"));                        // 4: matches a's start
    s.events.push_back(end("a", "Read", "Read /two.py"));                        // 5: no start left
    s.events.push_back(start("c", "Grep", {{"pattern", "x"}}));                  // 6
    s.events.push_back(start("c", "Edit", {{"file_path", "/e.py"}}));            // 7: replaces c's Grep
    s.events.push_back(end("c", "Grep", "Searched: x"));                         // 8: other tool than pending
    s.events.push_back(end("c", "Edit", "Modified /e.py"));                      // 9: pending was consumed by 8

    // One instance per tool end, in event order; seq is the 1-based position of that end among all
    // events.
    Json inst = tool_instances(s);
    ASSERT_EQ(inst.size(), 5u);
    struct Expect {
        std::size_t seq;
        const char* args;
    } expected[] = {{3, "$ make"}, {4, "Read /one.py"}, {5, "Read: Read /two.py"}, {8, "Grep: Searched: x"},
                    {9, "Modified /e.py"}};
    for (std::size_t i = 0; i < inst.size(); ++i) {
        EXPECT_EQ(inst[i]["seq"], expected[i].seq);
        EXPECT_EQ(inst[i]["args_display"], expected[i].args) << i;
    }
    // The duration comes from the end's result and the time from its timestamp.
    EXPECT_EQ(inst[0]["duration_ms"], 40);
    EXPECT_EQ(inst[0]["time"], "2023-11-14T22:13:20+00:00");
}

// A prompt's followers are counted until the next user message of any kind or a completion,
// whichever comes first.
TEST(SessionViewsAnalysis, PromptInstancesFollowUntilTheNextPrompt) {
    SessionState s = session();
    s.prompt_history = {"first prompt from history"};
    s.events.push_back(ev::Started{"a", "t", at(0)});                          // 1
    s.events.push_back(prompt("first prompt"));                                // 2
    s.events.push_back(end("a", "Read", "r", false, 120));                     // 3
    s.events.push_back(ev::TokenUsage{"a", 100, 20, 0, 0, "m", at(0)});        // 4
    s.events.push_back(end("a", "Bash", "b", true, 80));                       // 5
    s.events.push_back(ev::MessageSent{"user", {"a"}, mc::Task{"x"}, at(0)});  // 6: ends the scan, not a prompt
    s.events.push_back(end("a", "Read", "r", false, 5));                       // 7
    s.events.push_back(prompt("second"));                                      // 8
    s.events.push_back(ev::Completed{"a", "done", at(0)});                     // 9: ends the scan
    s.events.push_back(end("a", "Read", "r", false, 7));                       // 10
    s.events.push_back(ev::MessageSent{"agent", {"user"}, mc::Text{"reply"}, at(0)});  // not from the user

    Json p = prompt_instances(s);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["seq"], 2);
    EXPECT_EQ(p[0]["index"], 1);
    // The text comes from prompt_history by prompt index when such an entry exists. Its 25 bytes
    // give 25 / 4 = 6 estimated tokens.
    EXPECT_EQ(p[0]["text"], "first prompt from history");
    EXPECT_EQ(p[0]["text_len"], 25);
    EXPECT_EQ(p[0]["estimated_input_tokens"], 6);
    EXPECT_EQ(p[0]["following_tool_calls"], 2);
    // following_tokens sums the input and output of token usage in the span, 100 + 20. The latency
    // is the duration of the first following tool end.
    EXPECT_EQ(p[0]["following_tokens"], 120);
    EXPECT_EQ(p[0]["first_response_latency_ms"], 120);
    EXPECT_EQ(p[0]["tools_after"], Json::parse(R"([{"duration_ms":120,"is_error":false,"tool":"Read"},
                                                   {"duration_ms":80,"is_error":true,"tool":"Bash"}])"));
    EXPECT_EQ(p[1]["seq"], 8);
    EXPECT_EQ(p[1]["text"], "second");  // no second history entry: the event's text
    EXPECT_EQ(p[1]["following_tool_calls"], 0);
    EXPECT_TRUE(p[1]["first_response_latency_ms"].is_null());
}

// Events arrive in shuffled order, and each trailing comment names the hook its event type maps
// to. The groups must still come out in the fixed hook order, with "Other" last.
TEST(SessionViewsAnalysis, HookTraceListsGroupsInHookOrder) {
    SessionState s = session();
    s.events.push_back(end("a", "Read", "r", true));                     // PostToolUseFailure
    s.events.push_back(ev::OutputDelta{"a", "[Odd] x", at(0)});          // Notification
    s.events.push_back(ev::Completed{"a", "bye", at(0)});                // SessionEnd
    s.events.push_back(ev::ThinkingStart{"a", at(0)});                   // Other
    s.events.push_back(start("a", "Read", {{"file_path", "/f"}}));       // PreToolUse
    s.events.push_back(ev::Started{"a", "task", at(0)});                 // SessionStart
    s.events.push_back(ev::ContextPressure{"a", 0.876, 0.05, at(0)});    // PreCompact
    s.events.push_back(ev::TokenUsage{"a", 5, 6, 0, 0, "m", at(0)});     // Transcript
    s.events.push_back(prompt("hello"));                                 // UserPromptSubmit
    s.events.push_back(end("a", "Read", "ok"));                          // PostToolUse
    s.events.push_back(ev::Forked{"a", "child", "sub", at(0)});          // SubagentStart
    s.events.push_back(ev::Failed{"a", "boom", at(0)});                  // StopFailure

    Json trace = hook_trace(s);
    std::vector<std::string> hooks;
    for (const Json& g : trace) hooks.push_back(g["hook"]);
    EXPECT_EQ(hooks, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                               "PostToolUseFailure", "PreCompact", "Notification", "SubagentStart",
                                               "Transcript", "SessionEnd", "StopFailure", "Other"}));
    EXPECT_EQ(trace[0]["description"], "Session begins — first contact from agent");
    // seq is the 1-based event position: the Started event is the sixth.
    EXPECT_EQ(trace[0]["events"][0], Json::parse(R"({"detail":"task","seq":6,"time":"2023-11-14T22:13:20+00:00"})"));
    // A pressure of 0.876 becomes 87, so the percentage is truncated rather than rounded.
    EXPECT_EQ(trace[5]["events"][0]["pressure_pct"], 87);
    EXPECT_EQ(trace[8]["events"][0]["input"], 5);
    EXPECT_EQ(trace[11]["description"], "Hook event");
    // Events without their own detail carry a diagnostic rendering only.
    const Json& other = trace[11]["events"][0];
    EXPECT_EQ(other.size(), 2u);
    EXPECT_TRUE(text::contains(other["detail"].get<std::string>(), "ThinkingStart"));
    EXPECT_EQ(trace[6]["events"][0].size(), 2u);  // output delta: seq and detail

    // Recorded names are used once there is one for every event, whatever they are.
    s.hook_names = {"Stop", "PostCompact", "Stop", "Custom", "PreToolUse", "SessionStart", "PreCompact",
                    "Transcript", "UserPromptSubmit", "PostToolUse", "SubagentStop", "Stop"};
    // There are twelve recorded names for twelve events. Known names follow the fixed order,
    // PostCompact and SubagentStop included, and the unknown name "Custom" comes after them.
    trace = hook_trace(s);
    hooks.clear();
    for (const Json& g : trace) hooks.push_back(g["hook"]);
    EXPECT_EQ(hooks, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                               "PreCompact", "PostCompact", "SubagentStop", "Transcript", "Stop",
                                               "Custom"}));
    EXPECT_EQ(trace[5]["description"], "Other event");
    // The three "Stop" names collect events 1, 3 and 12 into one group, whatever those events are.
    EXPECT_EQ(trace[8]["count"], 3);
    std::vector<int> seqs;
    for (const Json& d : trace[8]["events"]) seqs.push_back(d["seq"]);
    EXPECT_EQ(seqs, (std::vector<int>{1, 3, 12}));
    EXPECT_EQ(trace[8]["description"], "Agent was stopped");

    // One name short: every name is derived from its event again.
    s.hook_names.pop_back();
    EXPECT_EQ(hook_trace(s)[0]["hook"], "SessionStart");
    // Back to twelve groups, one per event type as before.
    EXPECT_EQ(hook_trace(s).size(), 12u);
}

// Ten events give six entries, each keeping its original seq. Empty prompts, empty or bracketed
// output such as "[Hook] x", and user messages that are not text get no entry.
TEST(SessionViewsAnalysis, EventLogEntriesAndGaps) {
    SessionState s = session();
    s.events.push_back(prompt(""));                                        // 1: empty prompt, no entry
    s.events.push_back(ev::OutputDelta{"a", "[Hook] x", at(0)});           // 2: bracketed, no entry
    s.events.push_back(ev::OutputDelta{"a", "", at(0)});                   // 3: empty, no entry
    s.events.push_back(ev::OutputDelta{"a", "hello", at(0)});              // 4
    s.events.push_back(ev::MessageSent{"user", {"a"}, mc::Task{"t"}, at(0)});  // 5: not text, no entry
    s.events.push_back(start("a", "Bash", {{"command", "ls"}}));           // 6
    s.events.push_back(end("a", "Bash", "done", true, 3));                 // 7
    s.events.push_back(ev::ContextPressure{"a", 0.919, 0.05, at(0)});      // 8
    s.events.push_back(ev::ThinkingEnd{"a", at(0)});                       // 9
    s.events.push_back(prompt("héllo"));                                   // 10

    Json log = event_log(s);
    std::vector<int> seqs;
    std::vector<std::string> types;
    for (const Json& e : log) {
        seqs.push_back(e["seq"]);
        types.push_back(e["type"]);
    }
    EXPECT_EQ(seqs, (std::vector<int>{4, 6, 7, 8, 9, 10}));
    EXPECT_EQ(types, (std::vector<std::string>{"output", "tool_start", "tool_end", "context_pressure", "other",
                                               "user_prompt"}));
    EXPECT_EQ(log[1]["args_display"], "$ ls");
    EXPECT_EQ(log[1]["args"], Json({{"command", "ls"}}));
    EXPECT_EQ(log[2]["status"], "FAILED");
    EXPECT_EQ(log[2]["icon"], "←");
    // 0.919 becomes 91, truncated as in the hook trace.
    EXPECT_EQ(log[3]["pressure_pct"], 91);
    // Events with no type of their own fall under "other" and carry their raw form.
    EXPECT_EQ(log[4]["raw"]["type"], "thinking_end");
    // "héllo" is 6 bytes, and 6 / 4 gives 1 estimated token.
    EXPECT_EQ(log[5]["text_len"], 6);
    EXPECT_EQ(log[5]["estimated_tokens"], 1);
    EXPECT_EQ(log[5]["to"], Json::array({"agent"}));

    Json report = build_analysis(s, at(0));
    // The report's event_count counts log entries, not the ten events.
    EXPECT_EQ(report["event_count"], 6);
}

// The cache hit percentage is cache reads over input tokens (100 / 1500 = 6.67%). Savings price
// cache reads at 90% of the input price, and the effective cost is gross minus savings. At 400 /
// 1500 = 26.7% the low-cache recommendation goes away.
TEST(SessionViewsAnalysis, AccountingAndRecommendations) {
    auto recs = [](const SessionRecord& s) { return recommendations(s); };
    const std::string low_cache = "Low cache hit rate — enable prompt caching to reduce costs";
    const std::string high_errors = "High tool error rate — review tool definitions and error handling";

    SessionState s = session();
    s.model_name = "claude-opus-4-8";
    s.total_input_tokens = 1500;
    s.total_cache_read = 100;
    Json tokens = token_analysis(s);
    EXPECT_NEAR(tokens["cache_hit_pct"].get<double>(), 6.67, 0.005);
    EXPECT_EQ(tokens["is_estimated"], false);
    EXPECT_EQ(tokens["data_source"], "transcript");
    EXPECT_NEAR(tokens["gross_cost_usd"].get<double>(), 1500 * 15e-6, 1e-12);
    EXPECT_NEAR(tokens["cache_savings_usd"].get<double>(), 100 * 15e-6 * 0.9, 1e-12);
    EXPECT_NEAR(tokens["effective_cost_usd"].get<double>(), 1500 * 15e-6 - 100 * 15e-6 * 0.9, 1e-12);
    EXPECT_EQ(tokens["tokens_per_event"], 0.0);  // no events
    EXPECT_EQ(recs(s), std::vector<std::string>{low_cache});
    s.total_cache_read = 400;
    EXPECT_TRUE(recs(s).empty());

    SessionState t = session();
    // 2 errors in 10 calls is 20%, above the 10% the high-error recommendation needs. by_tool
    // lists the most used tool first, with its own rate (2 / 6 = 33.3%) and share of calls (6 / 10
    // = 60%).
    t.tool_counts = {{"Bash", 6}, {"Read", 4}};
    t.tool_errors = {{"Bash", 2}};
    EXPECT_EQ(recs(t), std::vector<std::string>{high_errors});
    Json tools = tool_summary(t);
    EXPECT_EQ(tools["total_calls"], 10);
    EXPECT_EQ(tools["total_errors"], 2);
    EXPECT_DOUBLE_EQ(tools["error_rate_pct"].get<double>(), 20.0);
    EXPECT_EQ(tools["unique_tools"], 2);
    const Json& bash = tools["by_tool"][0];  // most used first
    EXPECT_EQ(bash["tool"], "Bash");
    EXPECT_EQ(bash["calls"], 6);
    EXPECT_EQ(bash["errors"], 2);
    EXPECT_NEAR(bash["error_rate_pct"].get<double>(), 100.0 / 3, 1e-9);
    EXPECT_NEAR(bash["pct_of_total"].get<double>(), 60.0, 1e-9);
    EXPECT_EQ(tools["by_tool"][1]["errors"], 0);
    t.tool_errors = {{"Bash", 1}};
    EXPECT_TRUE(recs(t).empty());  // 0.1 is not above 0.1

    SessionState c = session();
    // The status follows the maximum, where 90% is critical. The recommendation follows the mean,
    // 70%, which must exceed 75%.
    c.context_pressure_history = {0.5, 0.9};
    Json ctx = context_analysis(c);
    EXPECT_DOUBLE_EQ(ctx["avg_pressure_pct"].get<double>(), 70.0);
    EXPECT_DOUBLE_EQ(ctx["max_pressure_pct"].get<double>(), 90.0);
    EXPECT_EQ(ctx["pressure_history"], Json::array({50, 90}));
    EXPECT_EQ(ctx["status"], "critical");
    EXPECT_TRUE(recs(c).empty());  // mean 0.7 is not above 0.75
    c.context_pressure_history = {0.76, 0.8};
    EXPECT_EQ(context_analysis(c)["status"], "warning");
    EXPECT_EQ(recs(c), std::vector<std::string>{"Context pressure consistently high — compact more aggressively"});

    SessionState m = session();
    // Six subagents trigger the spawn recommendation, and more than 100 events with no detection
    // trigger the all-clear; a single detection removes the all-clear.
    m.subagent_count = 6;
    m.event_count = 101;
    EXPECT_EQ(recs(m), (std::vector<std::string>{"High subagent spawn count — consider consolidating tasks",
                                                 "No issues detected across many events — agent is running well"}));
    m.detections.push_back(Json{{"category", "loop"}});
    EXPECT_EQ(recs(m).size(), 1u);
}

// A running session with no events: every list is empty, tokens are estimated, and the duration
// runs from creation to the given now, 125 s shown as 2m 5s.
TEST(SessionViewsAnalysis, EmptySessionReport) {
    SessionState s = session();
    s.status = SessionStatus::Running;
    Json r = build_analysis(s, s.created_at + std::chrono::seconds(125));
    for (const char* key : {"event_log", "hook_trace", "tool_instances", "prompt_instances", "prompt_history",
                            "detection_details", "intervention_details", "strategy_details", "observation_details",
                            "recommendations"})
        EXPECT_EQ(r[key], Json::array()) << key;
    EXPECT_EQ(r["tool_summary"]["total_calls"], 0);
    EXPECT_EQ(r["tool_summary"]["error_rate_pct"], 0.0);
    EXPECT_EQ(r["context_analysis"]["status"], "healthy");
    EXPECT_EQ(r["token_analysis"]["is_estimated"], true);
    EXPECT_EQ(r["token_analysis"]["data_source"], "estimated (heuristic — use transcript hook for precision)");
    EXPECT_EQ(r["duration_secs"], 125);
    EXPECT_EQ(r["duration_display"], "2m 5s");
    EXPECT_EQ(r["stop_analysis"], "🟢 Still running");
    EXPECT_EQ(r["health_verdict"], "No health data yet");
    EXPECT_EQ(r["model_family"], "unknown (using default)");
    EXPECT_TRUE(r["model"].is_null());
    EXPECT_TRUE(r["health_score"].is_null());
    // 29 report members plus what the hook answers delivered (nothing yet)
    // and the session's history (no samples yet), the agent's telemetry
    // (none) with its requests and subagents.
    EXPECT_EQ(r["remediation"], (Json{{"blocked", nullptr}, {"delivered", Json::array()}, {"delivered_count", 0}}));
    EXPECT_EQ(r["series"], (Json{{"compactions", Json::array()}, {"findings", Json::array()}, {"samples", Json::array()}}));
    EXPECT_TRUE(r["telemetry"].is_null());
    EXPECT_EQ(r["api_requests"], Json::array());
    EXPECT_EQ(r["subagents"], Json::array());
    // This counts the members of the whole report, so adding or removing a member fails here.
    EXPECT_EQ(r.size(), 34u);

    // A completed session counts to its completion, not to now.
    s.completed_at = s.created_at + std::chrono::milliseconds(7384900);
    // A completion 7384.9 s after creation shows as 2h 3m, even though now is nine hours after
    // creation.
    EXPECT_EQ(build_analysis(s, s.created_at + std::chrono::hours(9))["duration_display"], "2h 3m");
}

// Detections are grouped by category in order of first appearance; the one without a category
// still counts toward the total of six.
TEST(SessionViewsAnalysis, DetectorReportAndObservationGroups) {
    SessionState s = session();
    s.detections = {
        Json{{"category", "loop"}, {"severity", "Warning"}, {"confidence", 0.8}},
        Json{{"category", "secret_leak"}, {"severity", "Critical"}, {"confidence", 0.95}},
        Json{{"category", "loop"}, {"severity", "Error"}, {"confidence", 0.6}},
        Json{{"category", "loop"}, {"severity", "Info"}},
        Json{{"severity", "Critical"}},  // no category: left out of the groups
        Json{{"category", "odd"}, {"severity", 3}},
    };
    Json rep = detector_report(s);
    EXPECT_EQ(rep["total_detections"], 6);
    ASSERT_EQ(rep["by_category"].size(), 3u);
    const Json& loop = rep["by_category"][0];
    EXPECT_EQ(loop["category"], "loop");
    EXPECT_EQ(loop["count"], 3);
    // The average covers only detections that have a confidence: (0.8 + 0.6) / 2 = 0.7, since the
    // third loop detection has none.
    EXPECT_DOUBLE_EQ(loop["avg_confidence"].get<double>(), 0.7);
    // Severity here goes by rank: Error outranks Warning and Info, where byte order would pick
    // Warning. A group whose only severity is not text reports Info.
    EXPECT_EQ(loop["severity"], "Error");
    EXPECT_EQ(loop["instances"][2], s.detections[3]);
    EXPECT_EQ(rep["by_category"][1]["severity"], "Critical");
    EXPECT_EQ(rep["by_category"][2]["severity"], "Info");
    EXPECT_EQ(rep["by_category"][2]["avg_confidence"], 0.0);

    // Seven observations of one dimension: the group keeps the newest as latest and the five
    // newest as samples, newest first, and describes the latest.
    for (int i = 0; i < 7; ++i) s.observations.push_back(Json{{"dimension", "latency"}, {"count", i}});
    s.observations.push_back(Json{{"no_dimension", 1}});
    Json groups = observation_details(s);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["count"], 7);
    EXPECT_EQ(groups[0]["latest"]["count"], 6);
    std::vector<int> samples;
    for (const Json& o : groups[0]["samples"]) samples.push_back(o["count"]);
    EXPECT_EQ(samples, (std::vector<int>{6, 5, 4, 3, 2}));
    EXPECT_EQ(groups[0]["description"], "Latency: 6 calls, p50=0ms, p95=0ms");
    // An observation without a dimension is grouped as "unknown".
    EXPECT_EQ(groups[1]["dimension"], "unknown");
}

// The list entry sums tool calls over all tools (3 + 2) and input plus output tokens (10 + 5). Its
// pipeline counts come from the stored snapshot.
TEST(SessionViewsShapes, ListEntryAndDetail) {
    SessionState s = session();
    s.tool_counts = {{"Read", 3}, {"Bash", 2}};
    s.total_input_tokens = 10;
    s.total_output_tokens = 5;
    s.event_count = 9;
    s.observations.push_back(Json{{"dimension", "token"}});
    s.detections.push_back(Json{{"category", "loop"}});
    s.stored = s.counts();  // kept by the store after every write
    Json e = session_list_entry(s);
    EXPECT_EQ(e["tool_calls"], 5);
    EXPECT_EQ(e["total_tokens"], 15);
    EXPECT_TRUE(e["health_score"].is_null());
    EXPECT_TRUE(e["model"].is_null());
    EXPECT_TRUE(e["completed_at"].is_null());
    EXPECT_EQ(e["pipeline"], Json::parse(R"({"detection_count":1,"event_count":9,"intervention_count":0,
                                            "observation_count":1})"));
    EXPECT_TRUE(text::ends_with(e["created_at"].get<std::string>(), "+00:00"));

    HealthScore h;
    h.agent_id = "a";
    h.overall = 0.9;
    s.health_score = h;
    s.model_name = "m";
    Json d = session_detail(s);
    EXPECT_EQ(d["health_score"]["overall"], 0.9);
    // Dimensions not set on the score appear as null rather than being left out.
    EXPECT_TRUE(d["health_score"]["dimensions"]["memory"].is_null());
    EXPECT_TRUE(d["result"].is_null());
    EXPECT_EQ(d["pipeline"]["observations"], Json::array({Json{{"dimension", "token"}}}));
    EXPECT_EQ(d["pipeline"]["total_detections"], 1);
    // The third field of a run result is reported as intervention_count.
    s.result = HarnessRunResult{"a", 1, 2, 3, true};
    EXPECT_EQ(session_detail(s)["result"]["intervention_count"], 3);

    // A copied record holds the same data.
    const SessionRecord c = s;
    EXPECT_EQ(session_detail(c), session_detail(s));
}

// session_file_stem maps ids containing ".." or "/" to a name inside the sessions folder. Removing
// them deletes only that file and leaves outside.json in place, and a second removal finds nothing
// and returns false.
TEST(SessionViewsShapes, RemovingASessionFileStaysInsideItsDirectory) {
    std::random_device rd;
    // A random number plus the process id keep this folder apart from those of other runs.
    fs::path dir = fs::temp_directory_path() / ("tavri-views-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(dir / "sessions");
    const fs::path sessions = dir / "sessions";
    std::ofstream(dir / "outside.json") << "{}";
    for (const std::string id : {"plain-id", "../outside", "a/b"}) {
        const fs::path file = sessions / (session_file_stem(id) + ".json");
        std::ofstream(file) << "{}";
        EXPECT_TRUE(remove_session_file(id, sessions)) << id;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(remove_session_file(id, sessions));  // nothing left to delete
    }
    EXPECT_TRUE(fs::exists(dir / "outside.json"));

    // A store that never loaded nor saved names no folder: nothing is
    // removed, least of all a file of the process's own home.
    {
        const std::string home_text = tavri::platform::path_to_utf8(dir);
        // Points both home variables at the temporary folder, so a file the process would take as
        // its own session file exists there.
        tavri::testing::EnvVar up("USERPROFILE", home_text.c_str()), hm("HOME", home_text.c_str());
        const fs::path own = dir / ".tavri" / "sessions" / (session_file_stem("plain-id") + ".json");
        fs::create_directories(own.parent_path());
        std::ofstream(own) << "{}";
        // An empty folder path removes nothing and returns false.
        EXPECT_FALSE(remove_session_file("plain-id", fs::path()));
        EXPECT_TRUE(fs::exists(own));
    }
    fs::remove_all(dir);
}

// Sessions are listed newest first, and those created in the same second come in id order, a-same
// before b-same.
TEST(SessionViewsRoutes, ListIsNewestFirstAndStableAndAnalyticsCount) {
    tavri::testing::TempEnv home;
    auto app = make_app_state(new_store(), home.env);
    Router router(route_table(), serve_index);
    // Every route in this test must answer 200, and the body is parsed as JSON.
    auto call = [&](const char* method, const std::string& path) {
        Request req;
        req.method = method;
        req.path = path;
        Response res = router.dispatch(*app, req);
        EXPECT_EQ(res.status, 200u) << path;
        return Json::parse(res.body);
    };
    struct Made {
        const char* id;
        int created;  // seconds
        SessionStatus status;
        bool scored;
        std::uint64_t interventions;  // of a run result, when above 0
    } made[] = {
        {"b-same", 5, SessionStatus::Running, false, 0}, {"old", 1, SessionStatus::Completed, true, 2},
        {"new", 9, SessionStatus::Paused, false, 0},     {"a-same", 5, SessionStatus::Running, true, 3},
    };
    for (const auto& m : made) {
        // A health score and a run result's interventions are set only where the table asks, which
        // feeds the health and interventions analytics.
        SessionState s = SessionState::create(m.id, "task", "solo", "solo", now_utc());
        s.created_at = at(m.created);
        s.status = m.status;
        if (m.scored) s.health_score = HealthScore{m.id, 0.5, {}, HealthTrend::Improving};
        if (m.interventions) s.result = HarnessRunResult{m.id, 0, 0, m.interventions, true};
        app->sessions->insert(std::move(s));
    }
    std::vector<std::string> ids;
    const Json listing = call("GET", "/api/v1/sessions");
    EXPECT_EQ(listing["total"], 4);
    for (const Json& e : listing["sessions"]) ids.push_back(e["id"]);
    // A second apart: the later first; the same instant: one order every time.
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "a-same", "b-same", "old"}));

    Json overview = call("GET", "/api/v1/analytics/overview");
    EXPECT_EQ(overview["total_sessions"], 4);
    EXPECT_EQ(overview["completed"], 1);
    EXPECT_EQ(overview["running"], 2);  // the paused one counts as neither
    // Interventions sum the run results: 2 + 3 = 5.
    EXPECT_EQ(call("GET", "/api/v1/analytics/interventions")["total"], 5);
    // Only the two scored sessions appear in the health trend.
    EXPECT_EQ(call("GET", "/api/v1/analytics/health")["health_trend"].size(), 2u);
    EXPECT_EQ(call("GET", "/api/v1/analytics/health")["health_trend"][0]["trend"], "Improving");
    // Every session has a token entry, scored or not.
    EXPECT_EQ(call("GET", "/api/v1/analytics/tokens")["tokens"].size(), 4u);

    // A session whose run result has interventions reads as active, and one without a result as
    // passive.
    EXPECT_EQ(call("GET", "/api/v1/sessions/old/audit/report")["harness_effectiveness"], "active");
    EXPECT_EQ(call("GET", "/api/v1/sessions/new/audit/report")["harness_effectiveness"], "passive");
    // Pausing "new" answers with status channel_full, and the session then reads as paused.
    EXPECT_EQ(call("POST", "/api/v1/sessions/new/pause"), Json({{"paused", "new"}, {"status", "channel_full"}}));
    EXPECT_EQ(call("GET", "/api/v1/sessions/new")["status"], "paused");
}
