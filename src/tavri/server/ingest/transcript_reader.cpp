#include "tavri/server/ingest/transcript_reader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/log.h"
#include "tavri/core/platform.h"
#include "tavri/server/ingest/session_rules.h"
#include "tavri/server/store/json_limits.h"
#include "tavri/server/telemetry/api_trouble.h"

namespace tavri::server::ingest {

namespace fs = std::filesystem;

namespace {

// True when `inner` names something strictly below `outer` (both real
// paths), compared component by component so "/p/projects-x" is not inside
// "/p/projects".
bool strictly_under(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return i != inner.end();
}

std::uint64_t usage_count(const Json& usage, std::string_view key) { return json_u64(usage, key).value_or(0); }

enum class LineResult { Used, Malformed };

// A retried API error ("system" record of subtype "api_error").
void read_api_error(const Json& rec, TranscriptRead& out) {
    telemetry::RetriedError e;
    e.uuid = json_str(rec, "uuid").value_or("");
    const auto when = parse_rfc3339(json_str(rec, "timestamp").value_or(""));
    if (e.uuid.empty() || !when) return;
    e.time = *when;
    if (const Json* err = json_member(rec, "error"); err != nullptr && err->is_object()) {
        e.status_code = json_u64(*err, "status");
        e.message = json_str(*err, "formatted").value_or(json_str(*err, "message").value_or(""));
    }
    if (!e.status_code) e.status_code = telemetry::status_in_text(e.message);
    e.attempt = json_u64(rec, "retryAttempt");
    e.retry_in_ms = json_u64(rec, "retryInMs");
    out.api_errors.push_back(std::move(e));
}

// One complete line: usage of an assistant record, a cost record, a
// retried API error, or nothing. Only lines that can be such records are
// parsed.
LineResult read_line(std::string_view line, TranscriptRead& out, std::unordered_set<std::string>& seen) {
    if (line.find("\"assistant\"") == std::string_view::npos && line.find("\"cost-state\"") == std::string_view::npos &&
        line.find("\"api_error\"") == std::string_view::npos)
        return LineResult::Used;
    // A line nested too deep will never become readable: passed over.
    if (!json_nesting_within(line, kMaxJsonDepth)) return LineResult::Used;
    Json rec = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (rec.is_discarded()) return LineResult::Malformed;
    const std::string type = json_str(rec, "type").value_or("");
    if (type == "assistant") {
        const Json* msg = json_member(rec, "message");
        if (msg == nullptr || !msg->is_object()) return LineResult::Used;
        // Records without a message id are told apart by their own uuid.
        std::optional<std::string> id = json_str(*msg, "id");
        if (!id || id->empty()) {
            auto uuid = json_str(rec, "uuid");
            if (!uuid || uuid->empty()) return LineResult::Used;
            id = "uuid:" + *uuid;
        }
        if (!seen.insert(*id).second) return LineResult::Used;
        MessageUsage m;
        m.id = std::move(*id);
        m.model = json_str(*msg, "model").value_or("");
        if (const Json* usage = json_member(*msg, "usage"); usage != nullptr && usage->is_object()) {
            m.input = usage_count(*usage, "input_tokens");
            m.output = usage_count(*usage, "output_tokens");
            m.cache_read = usage_count(*usage, "cache_read_input_tokens");
            m.cache_write = usage_count(*usage, "cache_creation_input_tokens");
        }
        out.messages.push_back(std::move(m));
    } else if (type == "cost-state") {
        auto cost = json_f64(rec, "totalCostUSD");
        if (!cost) return LineResult::Used;
        const Json* usage = json_member(rec, "modelUsage");
        out.cli_cost = Json{{"model_usage", usage != nullptr && usage->is_object() ? *usage : Json(nullptr)},
                            {"total_cost_usd", json_number(*cost)}};
    } else if (type == "system" && json_str(rec, "subtype") == "api_error") {
        read_api_error(rec, out);
    }
    return LineResult::Used;
}

// Walks the bytes read: consumes complete lines, leaves a partial or
// unparsable tail for the next read, and skips over-long lines.
void scan(std::string_view buf, bool full_window, TranscriptRead& out) {
    std::unordered_set<std::string> seen;
    std::size_t pos = 0, consumed = 0;
    bool skip = out.skip_line;
    if (skip) {
        std::size_t nl = buf.find('\n');
        if (nl == std::string_view::npos) {
            // Still inside the over-long line: everything read belongs to it.
            out.end = out.start + buf.size();
            return;
        }
        pos = consumed = nl + 1;
        skip = false;
    }
    const std::size_t first_line = pos;
    while (pos < buf.size()) {
        std::size_t nl = buf.find('\n', pos);
        if (nl == std::string_view::npos) break;  // partial last line
        std::string_view line = buf.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A malformed line stays unconsumed unless a good line follows it.
        if (read_line(line, out, seen) == LineResult::Used) consumed = nl + 1;
        pos = nl + 1;
    }
    if (full_window && first_line == 0 && buf.find('\n') == std::string_view::npos) {
        // One line fills the whole window: it can never be read whole, so
        // it is passed over, up to its line break in a later read. (A line
        // that merely began inside the window is read whole next time.)
        consumed = buf.size();
        skip = true;
    }
    out.end = out.start + consumed;
    out.skip_line = skip;
}

// Refused paths are logged once each. The set remembers a fixed-size hash
// of each (path, reason), at most kMaxRemembered of them, so a flood of
// forged (or very long) paths costs a few kilobytes at the most; a hash
// collision at worst leaves one refusal unlogged.
void log_refusal_once(const std::string& session_id, std::string_view path, const std::string& reason) {
    static std::mutex mu;
    static std::set<std::size_t> logged;
    constexpr std::size_t kMaxRemembered = 1024;
    const std::size_t key = std::hash<std::string>{}(std::string(path) + '\n' + reason);
    {
        std::lock_guard lock(mu);
        if (!logged.insert(key).second) return;
        if (logged.size() > kMaxRemembered) {  // forget another one (the smallest hash: any)
            auto victim = logged.begin();
            if (*victim == key) ++victim;
            logged.erase(victim);
        }
    }
    log::warn(fmt::format("Transcript ignored session_id={} path={} reason={}", log::value(session_id),
                          log::value(path), log::value(reason)));
}

// Placeholder messages the CLI writes itself (errors, interruptions) name
// no real model.
bool model_worth_naming(const std::string& model) { return !model.empty() && model != "<synthetic>"; }

void add_to(std::uint64_t& total, std::uint64_t n) {
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

}  // namespace

bool hook_reads_transcript(std::string_view hook) {
    return hook_event_flag(hook, &HookEventRow::reads_transcript);
}

std::uint64_t context_window(std::string_view model) {
    return model.find("[1m]") != std::string_view::npos || model.find("-1m") != std::string_view::npos
               ? 1'000'000
               : kDefaultContextWindow;
}

fs::path transcript_root(const Env& env) { return env.claude_dir() / "projects"; }

Result<fs::path, std::string> check_transcript_path(std::string_view path, const fs::path& root) {
    if (path.empty()) return make_err(std::string("empty path"));
    const fs::path given(path);
    if (!given.is_absolute()) return make_err(std::string("not an absolute path"));
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return make_err(std::string("no transcript folder"));
    const fs::path real = fs::canonical(given, ec);
    if (ec) return make_err(std::string("not found"));
    if (!strictly_under(real_root, real)) return make_err(std::string("outside the transcript folder"));
    if (real.extension() != ".jsonl") return make_err(std::string("not a .jsonl file"));
    if (!fs::is_regular_file(real, ec)) return make_err(std::string("not a regular file"));
    return real;
}

Result<TranscriptRead, std::string> read_transcript(std::string_view path, const TranscriptCursor& from,
                                                    const fs::path& root, std::uint64_t limit) {
    auto checked = check_transcript_path(path, root);
    if (!checked) return make_err(checked.error());
    const fs::path& real = checked.value();

    // No final link followed, and a FIFO swapped in cannot block the open.
    std::error_code ec;
    platform::File f = platform::File::open(real, platform::File::Open::ReadNoFollow, ec);
    if (ec) return make_err(std::string("cannot be opened"));
    const auto st = f.info();
    if (!st || !st->regular) return make_err(std::string("not a regular file"));
    // The file opened is the file checked: a directory swapped for a link
    // between the check and the open is caught here.
    if (auto opened = f.current_path(); opened && *opened != real)
        return make_err(std::string("changed while opened"));

    TranscriptRead out;
    out.path = real.string();
    out.file_id = st->id.file;
    const auto size = st->size;
    const bool same_file = from.path == out.path && from.file_id == out.file_id && from.offset <= size;
    if (same_file) {
        out.start = from.offset;
        out.skip_line = from.skip_line;
    } else {
        out.restarted = !from.path.empty();
    }
    out.end = out.start;
    const std::uint64_t want = std::min(size - out.start, limit);
    if (want == 0) return out;
    auto buf = f.read_at(out.start, want);
    if (!buf) return make_err(std::string("read failed"));
    scan(*buf, buf->size() == limit, out);
    return out;
}

namespace {

// Moves a cursor (the session's or a subagent's) to where a read ended: a
// read that began where the cursor stands (or started the file over) moves
// it; a concurrent read that got less far does not move it back. True when
// it moved.
template <class Cursor>
bool move_cursor(Cursor& c, const TranscriptRead& r) {
    const bool same_file = c.path == r.path && c.file_id == r.file_id;
    const bool take = !same_file || r.restarted || r.start == c.offset || r.end > c.offset;
    if (take) {
        c.path = r.path;
        c.file_id = r.file_id;
        c.offset = r.end;
        c.skip_line = r.skip_line;
    }
    return take;
}

// The usage of the messages not counted before (recording their ids).
// `newest`, when given, is pointed at the newest of them (or left alone).
TranscriptTotals new_usage(std::set<std::string>& counted, const TranscriptRead& r,
                           const MessageUsage** newest = nullptr) {
    TranscriptTotals totals;
    for (const MessageUsage& m : r.messages) {
        if (!counted.insert(m.id).second) continue;  // counted before
        if (newest != nullptr) *newest = &m;
        add_to(totals.input, m.input);
        add_to(totals.output, m.output);
        add_to(totals.cache_read, m.cache_read);
        add_to(totals.cache_write, m.cache_write);
        if (model_worth_naming(m.model) && totals.models.empty()) totals.models.push_back(m.model);
    }
    return totals;
}

}  // namespace

std::optional<AgentEvent> apply_transcript_read(SessionState& s, const TranscriptRead& r, Timestamp now) {
    TranscriptCursor& c = s.transcript;
    if (move_cursor(c, r) && !r.cli_cost.is_null()) set_cli_cost(s, r.cli_cost);
    const MessageUsage* newest = nullptr;
    const TranscriptTotals totals = new_usage(c.message_ids, r, &newest);
    telemetry::note_retried_errors(s, {}, r.api_errors);
    // How full the context was at the newest model call: its whole prompt
    // (fresh, cached and cache-written tokens) against the model's window.
    if (newest != nullptr && model_worth_naming(newest->model)) {
        std::uint64_t prompt = 0;
        add_to(prompt, newest->input);
        add_to(prompt, newest->cache_read);
        add_to(prompt, newest->cache_write);
        s.context_pressure_history.push_back(static_cast<double>(prompt) /
                                             static_cast<double>(context_window(newest->model)));
        if (s.context_pressure_history.size() > kMaxPressureReadings)
            s.context_pressure_history.erase(s.context_pressure_history.begin());
    }
    return transcript_rule(s, totals, now);
}

std::optional<AgentEvent> apply_subagent_transcript_read(SessionState& s, const std::string& agent_id,
                                                         const TranscriptRead& r, Timestamp now) {
    telemetry::SubagentRecord& a = telemetry::subagent_of(s.telemetry, agent_id);
    move_cursor(a.transcript, r);
    const TranscriptTotals totals = new_usage(s.transcript.message_ids, r);
    add_to(a.input_tokens, totals.input);
    add_to(a.output_tokens, totals.output);
    add_to(a.cache_read_tokens, totals.cache_read);
    add_to(a.cache_creation_tokens, totals.cache_write);
    if (a.model.empty() && !totals.models.empty()) a.model = totals.models.front();
    telemetry::note_retried_errors(s, agent_id, r.api_errors);
    return transcript_rule(s, totals, now, agent_id);
}

std::optional<fs::path> subagent_transcript_path(std::string_view transcript_path, std::string_view agent_id) {
    if (agent_id.empty() || agent_id.size() > 128) return std::nullopt;
    for (char ch : agent_id)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'))
            return std::nullopt;
    const fs::path main(transcript_path);
    if (main.extension() != ".jsonl" || main.stem().empty()) return std::nullopt;
    return main.parent_path() / main.stem() / "subagents" / fmt::format("agent-{}.jsonl", agent_id);
}

namespace {

template <class Cursor>
TranscriptCursor position_of(const Cursor& from) {
    TranscriptCursor c;
    c.path = from.path;
    c.offset = from.offset;
    c.file_id = from.file_id;
    c.skip_line = from.skip_line;
    return c;
}

// The position in the session's transcript (`agent_id` empty) or in a
// subagent's, without the ids counted (they stay in the record).
std::optional<TranscriptCursor> cursor_of(const SessionStore& store, const std::string& session_id,
                                          const std::string& agent_id) {
    return store.read(session_id, [&](const SessionRecord& s) {
        if (agent_id.empty()) return position_of(s.transcript);
        auto it = s.telemetry.subagents.find(agent_id);
        return it == s.telemetry.subagents.end() ? TranscriptCursor{} : position_of(it->second.transcript);
    });
}

// Applies a read under the write lock, then wakes live listeners after it
// is released.
void apply_and_publish(SessionStore& store, const std::string& session_id, const std::string& agent_id,
                       const TranscriptRead& read, const Clock& clock) {
    std::optional<AgentEvent> stored;
    std::shared_ptr<LiveChannel> live;
    store.write(session_id, [&](SessionState& s) {
        stored = agent_id.empty() ? apply_transcript_read(s, read, clock())
                                  : apply_subagent_transcript_read(s, agent_id, read, clock());
        if (stored) live = s.live.channel();
    });
    if (!stored) return;
    if (live) live->send(*stored);
    if (const auto* usage = std::get_if<ev::TokenUsage>(&*stored))
        log::info(fmt::format("Read transcript usage session_id={} input={} output={}", log::value(session_id), usage->input,
                              usage->output));
}

// Reads until the file is caught up (each read bounded), a read makes no
// progress or kTranscriptBytesPerHook bytes were taken; the rest waits for
// the session's next hook. Used off the request path.
void read_to_end(SessionStore& store, const std::string& session_id, const std::string& agent_id,
                 const std::string& path, const fs::path& root, const Clock& clock) {
    for (std::uint64_t taken = 0; taken < kTranscriptBytesPerHook;) {
        auto from = cursor_of(store, session_id, agent_id);
        if (!from) return;  // removed meanwhile
        auto read = read_transcript(path, *from, root);
        if (!read) {
            log_refusal_once(session_id, path, read.error());
            return;
        }
        apply_and_publish(store, session_id, agent_id, read.value(), clock);
        if (read->end <= read->start) return;  // nothing more now
        taken += read->end - read->start;
    }
}

constexpr std::chrono::milliseconds kBackgroundStartDelay{20};

// One worker thread takes the large reads off the request path; a session
// waits in the queue at most once at a time.
class BackgroundReads {
public:
    static BackgroundReads& instance() {
        static BackgroundReads b;
        return b;
    }

    void post(const std::shared_ptr<SessionStore>& store, const std::string& session_id, const std::string& agent_id,
              const std::string& path, const fs::path& root, const Clock& clock) {
        std::lock_guard lock(mu_);
        const auto key = std::make_tuple(static_cast<const void*>(store.get()), session_id, agent_id);
        if (queued_.count(key) != 0) return;  // already waiting: this hook adds nothing
        if (jobs_.size() >= kMaxQueuedTranscriptReads) {
            log::warn(fmt::format("Transcript read queue full ({} sessions); session_id={} is read at its next hook",
                                  kMaxQueuedTranscriptReads, log::value(session_id)));
            return;
        }
        queued_.insert(key);
        jobs_.push_back(Job{key, store, session_id, agent_id, path, root, clock});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_all();
    }

    void wait_idle() {
        std::unique_lock lock(mu_);
        idle_cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    }

    ~BackgroundReads() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    using Key = std::tuple<const void*, std::string, std::string>;  // store, session, subagent
    struct Job {
        Key key;
        std::weak_ptr<SessionStore> store;
        std::string session_id, agent_id, path;
        fs::path root;
        Clock clock;  // the time of the usage events the read adds
    };

    void run() {
        // Below the request threads, so a hook answer never waits for a read
        // on a busy machine.
        platform::lower_thread_priority();
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            queued_.erase(job.key);
            busy_ = true;
            lock.unlock();
            // The hook that asked for this read is still being answered: a
            // short pause lets that answer go out before the read competes
            // with it for the processor and memory.
            std::this_thread::sleep_for(kBackgroundStartDelay);
            // A read that throws (out of memory and the like) costs this
            // session's usage until its next hook, never the server.
            try {
                if (auto store = job.store.lock())
                    read_to_end(*store, job.session_id, job.agent_id, job.path, job.root, job.clock);
            } catch (const std::exception& e) {
                log::warn(fmt::format("Transcript read failed session_id={}: {}", log::value(job.session_id), e.what()));
            } catch (...) {
                log::warn(fmt::format("Transcript read failed session_id={}", log::value(job.session_id)));
            }
            lock.lock();
            busy_ = false;
            if (jobs_.empty()) idle_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_, idle_cv_;
    std::deque<Job> jobs_;
    std::set<Key> queued_;
    bool busy_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace

namespace {

// Reads one transcript (the session's, or a subagent's when `agent_id` is
// not empty) from where its cursor stands: here when little waits, else in
// the background.
void sync_one(const std::shared_ptr<SessionStore>& store, const std::string& session_id, const std::string& agent_id,
              const std::string& path, const fs::path& root, const Clock& clock) {
    auto from = cursor_of(*store, session_id, agent_id);
    if (!from) return;  // removed meanwhile

    // How much waits to be read decides where the reading happens.
    auto real = check_transcript_path(path, root);
    if (!real) {
        log_refusal_once(session_id, path, real.error());
        return;
    }
    const auto st = platform::file_info(*real);
    if (!st) return;
    TranscriptRead position;
    position.path = real->string();
    position.file_id = st->id.file;
    const auto size = st->size;
    const bool same_file = from->path == position.path && from->file_id == position.file_id && from->offset <= size;
    const std::uint64_t pending = same_file ? size - from->offset : size;

    if (pending <= kInlineReadLimit) {
        auto read = read_transcript(path, *from, root);  // no lock held
        if (!read) {
            log_refusal_once(session_id, path, read.error());
            return;
        }
        apply_and_publish(*store, session_id, agent_id, read.value(), clock);
        return;
    }
    // A large backlog: the cursor is placed on this file now (so the
    // completion rules know the transcript is readable and never estimate),
    // and the reading itself goes to the background.
    if (same_file) {
        position.start = position.end = from->offset;
        position.skip_line = from->skip_line;
    } else {
        position.restarted = !from->path.empty();
    }
    apply_and_publish(*store, session_id, agent_id, position, clock);
    BackgroundReads::instance().post(store, session_id, agent_id, path, root, clock);
}

}  // namespace

void sync_transcript_for_hook(const std::shared_ptr<SessionStore>& store, const std::string& session_id,
                              std::string_view hook_name, const Json& payload, const fs::path& root_in,
                              const Clock& clock) {
    if (!hook_reads_transcript(hook_name) || !store) return;
    if (root_in.empty()) return;
    const fs::path& root = root_in;
    const auto path = json_str(payload, "transcript_path");
    if (path) sync_one(store, session_id, {}, *path, root, clock);

    // A subagent's own transcript lies beside the main one.
    if (!is_hook_event(hook_name, HookEvent::SubagentStop) || !path) return;
    const std::string agent = json_str(payload, "agent_id").value_or("");
    if (agent == "root") return;
    if (auto sub = subagent_transcript_path(*path, agent)) sync_one(store, session_id, agent, sub->string(), root, clock);
}

void wait_for_background_transcript_reads() { BackgroundReads::instance().wait_idle(); }

}  // namespace tavri::server::ingest
