// The transcript reader: exact usage and the CLI's cost from a Claude Code
// transcript file, incremental reads, message ids counted once, files that
// shrink or are replaced, the path rules, the read bound, persistence of the
// cursor, and the Stop envelope that reads before its completion rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tavri/server/analysis/summaries.h"
#include "tavri/server/app/app.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/ingest/transcript_reader.h"
#include "tavri/server/views/session_json.h"
#include "tavri/server/store/store.h"
#include "test_files.h"

using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::ingest;
namespace fs = std::filesystem;

namespace {

using tavri::testing::read_file;

// The fixture transcript is copied into a temporary projects folder before each use, because the
// reader refuses files outside the root it is given. Its three assistant messages sum to the 3600
// input and 126 output tokens asserted below.
const fs::path kFixture = fs::path(TAVRI_SOURCE_DIR) / "tests" / "fixtures" / "claude-code-transcript.jsonl";
// The CLI's own cost figure as the fixture records it; the tests compare it with EXPECT_EQ rather
// than EXPECT_NEAR, so the reader must pass the stored value through unchanged instead of
// recomputing it.
constexpr double kFixtureCost = 0.016919999999999998;

// A temporary home with .claude/projects/<project>/ inside; removed at the end.
struct TempHome {
    // home is what the destructor removes; root is the folder handed to read_transcript as the
    // only place reads are allowed; project is a subfolder of root where each test writes its
    // files.
    fs::path home, root, project;
    TempHome() {
        std::random_device rd;
        // A random number and the process id in the name keep parallel runs, and the two TempHome
        // objects in the bounded-read test, from sharing one directory.
        home = fs::temp_directory_path() / ("tavri-transcript-" + std::to_string(rd()) + std::to_string(::getpid()));
        root = home / ".claude" / "projects";
        project = root / "-home-dev-project";
        fs::create_directories(project);
    }
    ~TempHome() {
        // The error_code overload keeps a failed cleanup from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

void write_file(const fs::path& p, const std::string& text, bool append = false) {
    // Binary mode keeps "\n" as one byte on every platform, so offsets agree with string sizes and
    // file_size. Append grows the file for the incremental tests; trunc rewrites it in place,
    // keeping the same file, for the shrink test.
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

// One assistant record line as the CLI writes it.
std::string assistant(const std::string& id, std::uint64_t in, std::uint64_t out, std::uint64_t read = 0,
                      std::uint64_t write = 0, const std::string& model = "claude-sonnet-4-5") {
    // Only message.id decides whether usage counts, since a repeated id counts once.
    // cache_read_input_tokens and cache_creation_input_tokens end up in total_cache_read and
    // total_cache_write, as the appended-lines test shows with 7 and 9.
    Json rec = {{"type", "assistant"},
                {"uuid", "u-" + id},
                {"message",
                 {{"id", id},
                  {"model", model},
                  {"role", "assistant"},
                  {"usage",
                   {{"input_tokens", in},
                    {"output_tokens", out},
                    {"cache_read_input_tokens", read},
                    {"cache_creation_input_tokens", write}}}}}};
    // The trailing newline makes the record a complete line; without it the reader treats the text
    // as a partial line and leaves it for a later read.
    return rec.dump() + "\n";
}

// A fresh session has an empty transcript cursor, so its first read starts at offset 0.
SessionState fresh(const std::string& id = "s1") { return SessionState::create(id, "task", "claude-code", "claude-code", now_utc()); }

// Reads the transcript into the session as ingestion does; the stored event, if any.
std::optional<AgentEvent> sync(SessionState& s, const fs::path& file, const fs::path& root,
                               std::uint64_t limit = kTranscriptReadLimit) {
    // The read starts from the session's saved cursor and only describes the new bytes and
    // messages; the session itself changes only in apply_transcript_read.
    auto r = read_transcript(file.string(), s.transcript, root, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // A refused read and a read with nothing new both return an empty optional; the EXPECT above
    // is what makes a refusal fail the test.
    if (!r.ok()) return std::nullopt;
    // Yields the stored TokenUsage event when this read counted at least one new message, and
    // nothing otherwise.
    return apply_transcript_read(s, r.value(), now_utc());
}


}  // namespace

TEST(TranscriptReader, FixtureGivesExactUsageAndTheCliCost) {
    TempHome h;
    const fs::path file = h.project / "f4f4cc7c.jsonl";
    fs::copy_file(kFixture, file);
    SessionState s = fresh();

    // The first read covers the whole fixture and stores one event that holds the sum over its
    // three messages.
    auto e = sync(s, file, h.root);
    ASSERT_TRUE(e.has_value());
    const auto& usage = std::get<ev::TokenUsage>(*e);
    EXPECT_EQ(usage.input, 3600u);
    EXPECT_EQ(usage.output, 126u);
    EXPECT_EQ(usage.model, "claude-sonnet-4-5");
    EXPECT_EQ(s.total_input_tokens, 3600u);
    EXPECT_EQ(s.total_output_tokens, 126u);
    EXPECT_EQ(s.total_cache_read + s.total_cache_write, 0u);
    EXPECT_EQ(s.model_name, "claude-sonnet-4-5");
    // A std::set, so the ids compare equal whatever order they appear in the file.
    EXPECT_EQ(s.transcript.message_ids, (std::set<std::string>{"msg_10", "msg_7", "msg_9"}));
    // The offset reaches the end of the file because the fixture's last line is complete.
    EXPECT_EQ(s.transcript.offset, fs::file_size(file));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.hook_names, std::deque<std::string>{"Transcript"});
    EXPECT_EQ(s.event_count, 0u);  // stored like the transcript endpoint's, not counted

    // The CLI's own figure, exactly as written, and its per-model account.
    EXPECT_EQ(cli_cost_usd_json(s).get<double>(), kFixtureCost);
    EXPECT_EQ(cli_model_usage_json(s)["claude-opus-5-5"]["inputTokens"], 3600);
    Json tokens = analysis::token_analysis(s);
    EXPECT_EQ(tokens["is_estimated"], false);  // measured although no cache tokens
    EXPECT_EQ(tokens["data_source"], "transcript");
    EXPECT_EQ(tokens["cli_cost_usd"].get<double>(), kFixtureCost);
    // The gross cost still comes from the price table: 3600 × 3e-6 + 126 × 15e-6 = 0.0108 +
    // 0.00189 = 0.01269, which differs from the CLI's own figure.
    EXPECT_NEAR(tokens["gross_cost_usd"].get<double>(), 3600 * 3e-6 + 126 * 15e-6, 1e-12);  // price table stays
    Json detail = session_detail(s);
    EXPECT_EQ(detail["tokens"]["input_tokens"], 3600);
    EXPECT_EQ(detail["tokens"]["data_source"], "transcript");
    EXPECT_EQ(detail["transcript"]["messages_counted"], 3);
    EXPECT_EQ(detail["transcript"]["cli_cost_usd"].get<double>(), kFixtureCost);
    // The recorded path is canonical, so links and ".." parts all resolve to one name.
    EXPECT_EQ(detail["transcript"]["path"], fs::canonical(file).string());

    // Nothing new: nothing added, no second event.
    EXPECT_FALSE(sync(s, file, h.root).has_value());
    EXPECT_EQ(s.total_input_tokens, 3600u);
    EXPECT_EQ(s.events.size(), 1u);
}

TEST(TranscriptReader, AppendedLinesAddOnlyNewMessagesAndRepeatedIdsCountOnce) {
    TempHome h;
    const fs::path file = h.project / "s.jsonl";
    // The same message m1 appears twice, followed by a user line without usage that adds nothing.
    write_file(file, assistant("m1", 100, 10) + assistant("m1", 100, 10) + R"({"type":"user","message":{}})" "\n");
    SessionState s = fresh();
    sync(s, file, h.root);
    EXPECT_EQ(s.total_input_tokens, 100u);  // m1 twice in one read counts once
    EXPECT_EQ(s.total_output_tokens, 10u);

    // m1 again in a later read, a new m2, and a partial last line.
    const std::string m3 = assistant("m3", 5, 1, 7, 9);
    // The first 30 bytes of m3, with no newline, make a partial last line.
    write_file(file, assistant("m1", 100, 10) + assistant("m2", 20, 2) + m3.substr(0, 30), true);
    auto e = sync(s, file, h.root);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::get<ev::TokenUsage>(*e).input, 20u);  // the event holds this read's totals
    EXPECT_EQ(s.total_input_tokens, 120u);
    EXPECT_EQ(s.transcript.offset, fs::file_size(file) - 30);  // the partial line waits

    // The partial line completed: read whole next time.
    write_file(file, m3.substr(30), true);
    sync(s, file, h.root);
    // 100 + 20 + 5 = 125 input and 10 + 2 + 1 = 13 output; the cache figures 7 and 9 come only
    // from m3.
    EXPECT_EQ(s.total_input_tokens, 125u);
    EXPECT_EQ(s.total_output_tokens, 13u);
    EXPECT_EQ(s.total_cache_read, 7u);
    EXPECT_EQ(s.total_cache_write, 9u);
    EXPECT_EQ(s.transcript.offset, fs::file_size(file));
    // Each of the three reads counted something new, so there are three TokenUsage events.
    EXPECT_EQ(s.events.size(), 3u);
}

TEST(TranscriptReader, MalformedLastLineIsReadAgainAndSkippedOnceFollowed) {
    TempHome h;
    const fs::path file = h.project / "s.jsonl";
    const std::string good = assistant("m1", 10, 1);
    // The second line is cut-off JSON but ends in a newline, so it stays unconsumed only while it
    // is the last line.
    write_file(file, good + R"({"type":"assistant","message":{"id":)" "\n");
    SessionState s = fresh();
    sync(s, file, h.root);
    EXPECT_EQ(s.transcript.offset, good.size());  // not consumed yet
    write_file(file, assistant("m2", 20, 2), true);
    // Once a good line follows it, the broken line is skipped for good and m2 is counted: 10 + 20
    // = 30.
    sync(s, file, h.root);
    EXPECT_EQ(s.total_input_tokens, 30u);
    EXPECT_EQ(s.transcript.offset, fs::file_size(file));
}

TEST(TranscriptReader, ShrunkOrReplacedFileStartsOverWithoutCountingTwice) {
    TempHome h;
    const fs::path file = h.project / "s.jsonl";
    write_file(file, assistant("m1", 100, 10) + assistant("m2", 200, 20));
    SessionState s = fresh();
    sync(s, file, h.root);
    ASSERT_EQ(s.total_input_tokens, 300u);

    // Rewritten shorter in place: m1 again and a new m3.
    write_file(file, assistant("m1", 100, 10) + assistant("m3", 1, 1));
    ASSERT_LT(fs::file_size(file), s.transcript.offset);
    sync(s, file, h.root);
    EXPECT_EQ(s.total_input_tokens, 301u);

    // Replaced by a longer file under the same name (another inode): read
    // from the start, old ids still counted once.
    const fs::path tmp = h.project / "new.tmp";
    // The new file is longer than the old offset, so only its different file identity shows that
    // it was replaced. m1 to m3 are already known, and m4 and m5 add 4 + 5, giving 310.
    write_file(tmp, assistant("m1", 100, 10) + assistant("m2", 200, 20) + assistant("m3", 1, 1) +
                        assistant("m4", 4, 4) + assistant("m5", 5, 5));
    fs::rename(tmp, file);
    sync(s, file, h.root);
    EXPECT_EQ(s.total_input_tokens, 310u);
    EXPECT_EQ(s.transcript.message_ids.size(), 5u);
}

TEST(TranscriptReader, OnlyRegularJsonlFilesUnderTheProjectsFolderAreRead) {
    TempHome h;
    // elsewhere lies under home but outside .claude/projects.
    const fs::path outside_dir = h.home / "elsewhere";
    fs::create_directories(outside_dir);
    const fs::path outside = outside_dir / "t.jsonl";
    fs::copy_file(kFixture, outside);
    // Links where this process may make them (Windows: Developer Mode).
    std::error_code no_links;
    // With the error_code form, a failure sets no_links, and every link case below is then
    // skipped.
    fs::create_symlink(outside, h.project / "link-out.jsonl", no_links);
    fs::create_directory(h.project / "dir.jsonl");
    // Same content as the fixture, but the extension is not .jsonl.
    fs::copy_file(kFixture, h.project / "t.json");
#if !defined(_WIN32)
    // A FIFO passes the name test but must be refused as not a regular file; opening one for
    // reading blocks until a writer appears.
    ASSERT_EQ(::mkfifo((h.project / "fifo.jsonl").c_str(), 0600), 0);
#endif
    // A sibling whose name only starts like the folder's.
    fs::create_directories(h.home / ".claude" / "projects-x");
    // This sibling folder's path starts with the same characters as root, so refusing it shows
    // that containment is checked by path components, not by a string prefix.
    fs::copy_file(kFixture, h.home / ".claude" / "projects-x" / "t.jsonl");
    const fs::path inside = h.project / "ok.jsonl";
    fs::copy_file(kFixture, inside);
    // Attempted only when the first link worked, and it reuses the same error flag.
    if (!no_links) fs::create_symlink(inside, h.project / "link-in.jsonl", no_links);

    struct Case {
        std::string path, reason;
    };
    // Each case pairs a path with the exact error text the reader must return.
    std::vector<Case> refused = {
        {outside.string(), "outside the transcript folder"},
        {(h.project / ".." / ".." / ".." / "elsewhere" / "t.jsonl").string(), "outside the transcript folder"},
        {(h.home / ".claude" / "projects-x" / "t.jsonl").string(), "outside the transcript folder"},
        {(h.project / "dir.jsonl").string(), "not a regular file"},
        {(h.project / "t.json").string(), "not a .jsonl file"},
        {(h.project / "missing.jsonl").string(), "not found"},
        {"-home-dev-project/ok.jsonl", "not an absolute path"},
        {"", "empty path"},
    };
    // The link's own name lies inside the folder, but its target does not, so the check must apply
    // to the resolved path.
    if (!no_links) refused.push_back({(h.project / "link-out.jsonl").string(), "outside the transcript folder"});
#if !defined(_WIN32)
    refused.push_back({(h.project / "fifo.jsonl").string(), "not a regular file"});
#endif
    for (const Case& c : refused) {
        // An empty cursor each time, so only the path decides the outcome.
        auto r = read_transcript(c.path, TranscriptCursor{}, h.root);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.reason) << c.path;
    }
    // Without a projects folder nothing is read at all.
    EXPECT_EQ(read_transcript(inside.string(), TranscriptCursor{}, h.home / "none").error(), "no transcript folder");

    // A link that stays inside the folder is read, under its real name.
    if (!no_links) {
        // This link resolves to a file inside the folder, so it is accepted.
        auto ok = read_transcript((h.project / "link-in.jsonl").string(), TranscriptCursor{}, h.root);
        ASSERT_TRUE(ok.ok());
        // The reported path is the canonical target, not the link's name.
        EXPECT_EQ(ok->path, fs::canonical(inside).string());
        EXPECT_EQ(ok->messages.size(), 3u);
    }

    // Through the envelope step, a refused path changes nothing.
    auto store = new_store();
    // The session exists, so only the refused path can keep it from being updated.
    store->insert(fresh("s"));
    for (const Case& c : refused)
        sync_transcript_for_hook(store, "s", "Stop", Json{{"transcript_path", c.path}}, h.root, now_utc);
    // After every refused path: no tokens, no cursor path and no events.
    store->read("s", [](const SessionRecord& s) {
        EXPECT_EQ(s.total_input_tokens, 0u);
        EXPECT_TRUE(s.transcript.path.empty());
        EXPECT_TRUE(s.events.empty());
    });
}

TEST(TranscriptReader, OnlyTheHooksAfterModelWorkRead) {
    TempHome h;
    const fs::path file = h.project / "s.jsonl";
    fs::copy_file(kFixture, file);
    auto store = new_store();
    store->insert(fresh("s"));
    const Json payload = {{"transcript_path", file.string()}};
    // These hooks come before the model answers or report a failure; each is given a valid path
    // but must not read it.
    for (const char* hook : {"SessionStart", "UserPromptSubmit", "PreToolUse", "Notification", "PostCompact",
                             "SubagentStart", "StopFailure"}) {
        EXPECT_FALSE(hook_reads_transcript(hook)) << hook;
        sync_transcript_for_hook(store, "s", hook, payload, h.root, now_utc);
    }
    EXPECT_EQ(store->read("s", [](const SessionRecord& s) { return s.total_input_tokens; }), 0u);
    // Each of these six hooks reads the same file. The first counts 3600 tokens, and the later
    // ones find the cursor already at the end.
    for (const char* hook : {"PostToolUse", "PostToolUseFailure", "Stop", "SubagentStop", "PreCompact", "SessionEnd"}) {
        EXPECT_TRUE(hook_reads_transcript(hook)) << hook;
        sync_transcript_for_hook(store, "s", hook, payload, h.root, now_utc);
    }
    // Read six times, counted once.
    EXPECT_EQ(store->read("s", [](const SessionRecord& s) { return s.total_input_tokens; }), 3600u);
}

TEST(TranscriptReader, HugeFileIsReadInBoundedStepsAndOverLongLinesSkipped) {
    TempHome h;
    const fs::path file = h.project / "big.jsonl";
    // 200 MiB without a line break (a sparse file), then two real records.
    write_file(file, "");
    // resize_file fills the new space with zeros, making one 200 MiB line with no newline; the
    // file is sparse, so it takes little disk space.
    fs::resize_file(file, 200ull << 20);
    // A newline ends the long line, and the two records follow.
    write_file(file, "\n" + assistant("m1", 11, 1) + assistant("m2", 22, 2), true);
    const std::uint64_t size = fs::file_size(file);

    SessionState s = fresh();
    std::uint64_t reads = 0;
    // At most 10 reads, so a reader that stopped advancing would end the loop instead of hanging
    // the test.
    while (s.transcript.offset < size && reads < 10) {
        const std::uint64_t before = s.transcript.offset;
        auto r = read_transcript(file.string(), s.transcript, h.root);
        ASSERT_TRUE(r.ok());
        // No single read covers more than kTranscriptReadLimit bytes.
        EXPECT_LE(r->end - r->start, kTranscriptReadLimit);
        EXPECT_GT(r->end, before);  // always progress
        apply_transcript_read(s, r.value(), now_utc());
        ++reads;
    }
    EXPECT_EQ(reads, 4u);  // 64 + 64 + 64 MiB of the long line, then its end and the records
    // skip_line marks that the reader is inside an over-long line; it is cleared once that line's
    // newline has been passed.
    EXPECT_FALSE(s.transcript.skip_line);
    // Only the two records count: 11 + 22 = 33.
    EXPECT_EQ(s.total_input_tokens, 33u);

    // A small limit shows the same walk on a short line.
    TempHome h2;
    const fs::path small = h2.project / "s.jsonl";
    // 100 x's and a newline make 101 bytes, followed by one record.
    write_file(small, std::string(100, 'x') + "\n" + assistant("m1", 7, 7));
    SessionState t = fresh();
    // With a 64-byte limit no newline is found, so the line is treated as over-long: skip_line is
    // set and the offset stops at 64.
    sync(t, small, h2.root, 64);
    EXPECT_TRUE(t.transcript.skip_line);
    EXPECT_EQ(t.transcript.offset, 64u);
    sync(t, small, h2.root, 64);  // end of the long line; the record is longer than 64 bytes
    // 101 is just past the newline that ends the x line.
    EXPECT_EQ(t.transcript.offset, 101u);
    // A large enough limit takes the whole record, so its 7 input tokens count.
    sync(t, small, h2.root, 4096);
    EXPECT_EQ(t.total_input_tokens, 7u);
}

TEST(TranscriptReader, CursorIdsAndCostAreSavedWithTheSession) {
    TempHome h;
    const fs::path file = h.project / "s.jsonl";
    fs::copy_file(kFixture, file);
    SessionState s = fresh();
    sync(s, file, h.root);

    // The saved form carries the transcript flag together with the cursor, the message ids and the
    // CLI cost.
    Json saved = session_to_file_json(s);
    EXPECT_EQ(saved["tokens_from_transcript"], true);
    SessionState back = SessionState::from_record(session_from_file_json(saved).record);
    EXPECT_TRUE(back.tokens_from_transcript);
    EXPECT_EQ(back.transcript.path, s.transcript.path);
    EXPECT_EQ(back.transcript.offset, s.transcript.offset);
    EXPECT_EQ(back.transcript.file_id, s.transcript.file_id);
    EXPECT_EQ(back.transcript.message_ids, s.transcript.message_ids);
    EXPECT_EQ(back.transcript.cli_cost, s.transcript.cli_cost);
    const SessionRecord copy = s;  // a view copies by assignment
    EXPECT_EQ(session_detail(copy), session_detail(s));

    // Read again after a restart, the shrunk-file path included: nothing twice.
    back.transcript.offset = fs::file_size(file) + 1;
    EXPECT_FALSE(sync(back, file, h.root).has_value());
    EXPECT_EQ(back.total_input_tokens, 3600u);

    // Files written before transcripts were read load with an empty cursor.
    saved.erase("tokens_from_transcript");
    saved.erase("transcript");
    SessionState old = SessionState::from_record(session_from_file_json(saved).record);
    EXPECT_FALSE(old.tokens_from_transcript);
    EXPECT_TRUE(old.transcript.path.empty());
    EXPECT_TRUE(old.transcript.message_ids.empty());
    EXPECT_TRUE(old.transcript.cli_cost.is_null());
    // With no cursor path, the detail view shows the transcript as null.
    EXPECT_TRUE(session_detail(old)["transcript"].is_null());
}

TEST(TranscriptReader, StopEnvelopeReadsBeforeItsCompletionRules) {
    TempHome h;
    const fs::path file = h.project / "sid.jsonl";
    fs::copy_file(kFixture, file);
    // The app takes its transcript folder from this home, which is why h.project is inside it
    // while a file directly under home is not.
    auto app = make_app_state(new_store(), std::make_shared<const tavri::Env>(tavri::Env::at(h.home)));
    const Json payload = {{"session_id", "sid"}, {"transcript_path", file.string()}, {"hook_event_name", "Stop"}};
    // The stopsSession flag makes this envelope complete the session after the transcript read.
    ingest_hook_envelope(*app, Json{{"sessionId", "sid"},
                                    {"hookName", "Stop"},
                                    {"payload", payload},
                                    {"flags", {{"stopsSession", true}}}});
    app->sessions->read("sid", [](const SessionRecord& s) {
        EXPECT_EQ(s.status, SessionStatus::Completed);
        EXPECT_EQ(s.total_input_tokens, 3600u);
        EXPECT_EQ(s.total_output_tokens, 126u);
        EXPECT_EQ(s.stop_reason, "Session ended via Stop");  // no estimate note
        // Usage is stored before Completed, which shows the read came first; that is why the stop
        // reason carries no estimate note.
        ASSERT_EQ(s.events.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<ev::TokenUsage>(s.events[0]));
        EXPECT_TRUE(std::holds_alternative<ev::Completed>(s.events[1]));
    });
    // A forged path outside the folder: the session is estimated as before.
    const fs::path outside = h.home / "t.jsonl";
    fs::copy_file(kFixture, outside);
    ingest_hook_envelope(*app, Json{{"sessionId", "forged"},
                                    {"hookName", "Stop"},
                                    {"payload", {{"transcript_path", outside.string()}}},
                                    {"flags", {{"stopsSession", true}}}});
    app->sessions->read("forged", [](const SessionRecord& s) {
        EXPECT_TRUE(s.transcript.path.empty());
        // No transcript was read for this session, so its stop reason notes that the tokens were
        // estimated.
        EXPECT_NE(s.stop_reason->find("tokens estimated"), std::string::npos);
    });
}

TEST(TranscriptReader, ReadTranscriptWithoutUsageIsNotEstimated) {
    TempHome h;
    const fs::path file = h.project / "quiet.jsonl";
    // The only line is a user message, so the file holds no usage at all.
    write_file(file, R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n");
    auto app = make_app_state(new_store(), std::make_shared<const tavri::Env>(tavri::Env::at(h.home)));
    // The file is read but has nothing to count, and the session still is not treated as
    // estimated.
    ingest_hook_envelope(*app, Json{{"sessionId", "quiet"},
                                    {"hookName", "SessionEnd"},
                                    {"payload", {{"transcript_path", file.string()}, {"reason", "exit"}}},
                                    {"flags", {{"stopsSession", true}}}});
    // Usage appended afterwards is then the whole figure, not added to a guess.
    write_file(file, assistant("m1", 50, 5), true);
    ingest_hook_envelope(*app, Json{{"sessionId", "quiet"},
                                    {"hookName", "Stop"},
                                    {"payload", {{"transcript_path", file.string()}}},
                                    {"flags", {{"stopsSession", true}}}});
    app->sessions->read("quiet", [](const SessionRecord& s) {
        // Exactly the appended message's 50 and 5, so no estimate was added underneath them.
        EXPECT_EQ(s.total_input_tokens, 50u);
        EXPECT_EQ(s.total_output_tokens, 5u);
        EXPECT_EQ(s.stop_reason, "Session ended via Stop");
    });
}

TEST(TranscriptReader, LargeBacklogIsReadInTheBackgroundWithoutAnEstimate) {
    TempHome h;
    const fs::path file = h.project / "long.jsonl";
    // More than the request path reads itself: filler lines, then usage.
    std::string filler;
    // Each filler line is a user message of about 1000 characters with no usage.
    const std::string user = R"({"type":"user","message":{"role":"user","content":")" + std::string(1000, 'x') + "\"}}\n";
    while (filler.size() <= kInlineReadLimit) filler += user;
    // The usage records come after the filler, beyond what a request reads inline.
    write_file(file, filler + assistant("m1", 1000, 100) + assistant("m2", 2000, 200));
    ASSERT_GT(fs::file_size(file), kInlineReadLimit);

    auto app = make_app_state(new_store(), std::make_shared<const tavri::Env>(tavri::Env::at(h.home)));
    ingest_hook_envelope(*app, Json{{"sessionId", "long"},
                                    {"hookName", "Stop"},
                                    {"payload", {{"transcript_path", file.string()}}},
                                    {"flags", {{"stopsSession", true}}}});
    // The cursor was placed on the file before the completion rules ran.
    app->sessions->read("long", [&](const SessionRecord& s) {
        // The cursor's path is set at once, even though its messages have not been counted yet.
        EXPECT_EQ(s.transcript.path, fs::canonical(file).string());
        EXPECT_EQ(s.stop_reason, "Session ended via Stop");
    });
    // Blocks until the background read is done; without it, the totals below could be checked
    // before they are counted.
    wait_for_background_transcript_reads();
    app->sessions->read("long", [&](const SessionRecord& s) {
        // 1000 + 2000 input and 100 + 200 output.
        EXPECT_EQ(s.total_input_tokens, 3000u);
        EXPECT_EQ(s.total_output_tokens, 300u);
        EXPECT_EQ(s.transcript.offset, fs::file_size(file));
    });
    // Appending a little afterwards is read on the request path again.
    write_file(file, assistant("m3", 1, 1), true);
    // A small append after the backlog is read on the request path itself, so 3001 holds without
    // waiting.
    ingest_hook_envelope(*app, Json{{"sessionId", "long"},
                                    {"hookName", "SubagentStop"},
                                    {"payload", {{"transcript_path", file.string()}}}});
    EXPECT_EQ(app->sessions->read("long", [](const SessionRecord& s) { return s.total_input_tokens; }), 3001u);
}

TEST(TranscriptReader, SubagentTranscriptsLieBesideTheMainOneAndNamesStayPlain) {
    // The subagent file lies in a folder named after the main file's stem:
    // abc/subagents/agent-<id>.jsonl.
    EXPECT_EQ(subagent_transcript_path("/h/.claude/projects/p/abc.jsonl", "a12f"),
              fs::path("/h/.claude/projects/p/abc/subagents/agent-a12f.jsonl"));
    // An id that is empty or contains separators, dots or spaces yields no path, so the result
    // cannot leave that folder.
    for (const char* bad : {"", "../../x", "a/b", "a.b", "a b"})
        EXPECT_FALSE(subagent_transcript_path("/h/.claude/projects/p/abc.jsonl", bad)) << bad;
    // The main path must end in .jsonl for a subagent path to be built at all.
    EXPECT_FALSE(subagent_transcript_path("/h/.claude/projects/p/abc.txt", "a12f"));
}

TEST(TranscriptReader, SubagentStopReadsItsTranscriptAndRetriedErrorsBecomeRecords) {
    TempHome h;
    const fs::path main = h.project / "sess-1.jsonl";
    // The main transcript holds one assistant message, then a system api_error line with a status,
    // a retry delay and an attempt number.
    write_file(main, assistant("m1", 1200, 42) +
                         R"({"type":"system","subtype":"api_error","uuid":"e1","timestamp":"2026-12-12T23:50:04.981Z",)"
                         R"("error":{"status":429,"formatted":"429 stand-in error"},"retryInMs":595,"retryAttempt":1,)"
                         R"("maxRetries":10})"
                         "\n");
    // Agent a7's transcript lies beside the main one, where subagent_transcript_path points.
    fs::create_directories(h.project / "sess-1" / "subagents");
    write_file(h.project / "sess-1" / "subagents" / "agent-a7.jsonl", assistant("s1", 1000, 10) + assistant("s2", 500, 5));
    auto store = std::make_shared<SessionStore>();
    store->insert(SessionState::create("sess-1", "t", "claude-code", "claude-code", now_utc()));
    const Json stop = {{"transcript_path", main.string()}, {"agent_id", "a7"}, {"agent_type", "Explore"}};
    // The agent_id in the payload makes SubagentStop read the subagent's file as well as the main
    // one.
    sync_transcript_for_hook(store, "sess-1", "SubagentStop", stop, h.root, now_utc);
    sync_transcript_for_hook(store, "sess-1", "SubagentStop", stop, h.root, now_utc);  // nothing new

    store->read("sess-1", [](const SessionRecord& s) {
        EXPECT_EQ(s.total_input_tokens, 1200u + 1500u);  // the session's totals include the subagent
        const auto& a = s.telemetry.subagents.at("a7");
        // 1000 + 500 input and 10 + 5 output, credited to the agent.
        EXPECT_EQ(a.input_tokens, 1500u);
        EXPECT_EQ(a.output_tokens, 15u);
        // The api_error line becomes a single request record, with status 429, attempt 1 and a 595
        // ms delay.
        ASSERT_EQ(s.telemetry.requests.size(), 1u);
        const auto& e = s.telemetry.requests.front();
        EXPECT_EQ(e.error->status_code, 429u);
        EXPECT_EQ(e.error->attempt, 1u);
        EXPECT_EQ(e.retry_in_ms, 595u);
        EXPECT_EQ(s.telemetry.totals.api_errors, 1u);
        // The subagent's usage event is its own.
        EXPECT_EQ(std::get<ev::TokenUsage>(s.events.back()).agent_id, "a7");
    });
}

TEST(TranscriptReader, OneHookReadsABoundedAmountOfAHugeSparseFile) {
    TempHome h;
    const fs::path file = h.project / "sparse.jsonl";
    // Four times what one hook may read, holding no line at all (zeros):
    // costly to read, nothing to count.
    const std::uint64_t size = 4 * kTranscriptBytesPerHook;
    { std::ofstream(file, std::ios::binary); }
    // Zeros with no newline anywhere: costly to scan, with nothing to count.
    fs::resize_file(file, size);

    auto app = make_app_state(new_store(), std::make_shared<const tavri::Env>(tavri::Env::at(h.home)));
    // Sends one Stop envelope, waits for any background read, and returns the cursor offset, or 0
    // if there is no session.
    auto stop = [&] {
        ingest_hook_envelope(*app, Json{{"sessionId", "sparse"},
                                        {"hookName", "Stop"},
                                        {"payload", {{"transcript_path", file.string()}}}});
        wait_for_background_transcript_reads();
        return app->sessions->read("sparse", [](const SessionRecord& s) { return s.transcript.offset; }).value_or(0);
    };
    // Each hook takes its share and leaves the rest for the next one.
    EXPECT_EQ(stop(), kTranscriptBytesPerHook);
    // The second hook continues from where the first one stopped.
    EXPECT_EQ(stop(), 2 * kTranscriptBytesPerHook);
    // Zeros hold no record, so no usage is counted.
    app->sessions->read("sparse", [](const SessionRecord& s) { EXPECT_EQ(s.total_input_tokens, 0u); });
}

TEST(TranscriptReader, TranscriptTotalsReplaceAnEstimateMadeWhileItWasUnreadable) {
    TempHome h;
    const fs::path file = h.project / "late.jsonl";
    auto app = make_app_state(new_store(), std::make_shared<const tavri::Env>(tavri::Env::at(h.home)));
    // Sends one envelope for the session "late", optionally with stopsSession set.
    auto hook = [&](const char* name, Json payload, bool stops = false) {
        ingest_hook_envelope(*app, Json{{"sessionId", "late"},
                                        {"hookName", name},
                                        {"payload", std::move(payload)},
                                        {"flags", {{"stopsSession", stops}}}});
    };
    hook("SessionStart", Json::object());
    // These prompts give the estimate something to count.
    for (int i = 0; i < 5; ++i) hook("UserPromptSubmit", Json{{"prompt", "write the parser " + std::to_string(i)}});
    // The first Stop names a transcript that is not there yet: an estimate.
    hook("Stop", Json{{"transcript_path", file.string()}}, true);
    const auto estimate =
        app->sessions->read("late", [](const SessionRecord& s) { return s.total_input_tokens + s.total_output_tokens; });
    // The estimate is nonzero, so the replacement below can be seen.
    ASSERT_GT(estimate.value_or(0), 0u);
    // Once it can be read, its figures are the session's, not added to the estimate.
    write_file(file, assistant("m1", 1000, 100));
    // Now the file can be read, and its totals replace the estimate instead of adding to it.
    hook("Stop", Json{{"transcript_path", file.string()}}, true);
    app->sessions->read("late", [](const SessionRecord& s) {
        EXPECT_EQ(s.total_input_tokens, 1000u);
        EXPECT_EQ(s.total_output_tokens, 100u);
        // The flag records that the totals now come from the transcript.
        EXPECT_TRUE(s.tokens_from_transcript);
    });
    // Later messages add to them.
    write_file(file, assistant("m2", 10, 1), true);
    hook("Stop", Json{{"transcript_path", file.string()}}, true);
    // Later messages add on top of those totals: 1000 + 10 = 1010.
    EXPECT_EQ(app->sessions->read("late", [](const SessionRecord& s) { return s.total_input_tokens; }), 1010u);
}
