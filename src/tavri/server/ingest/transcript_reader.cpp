#include "tavri/server/ingest/transcript_reader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tavri/core/home.h"
#include "tavri/core/log.h"
#include "tavri/server/ingest/session_rules.h"
#include "tavri/server/json_limits.h"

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

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Where the descriptor really points, when the system can say (Linux).
std::optional<fs::path> opened_path(int fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return std::nullopt;
    return p;
}

// Reads up to `n` bytes at `offset`; fewer when the file is shorter now.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t n) {
    std::string buf(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    return buf;
}

std::uint64_t usage_count(const Json& usage, std::string_view key) { return json_u64(usage, key).value_or(0); }

enum class LineResult { Used, Malformed };

// One complete line: usage of an assistant record, a cost record, or
// nothing. Only lines that can be such records are parsed.
LineResult read_line(std::string_view line, TranscriptRead& out, std::unordered_set<std::string>& seen) {
    if (line.find("\"assistant\"") == std::string_view::npos && line.find("\"cost-state\"") == std::string_view::npos)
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

// Refused paths are logged once each (the set is bounded so a flood of
// forged paths cannot grow it without end).
void log_refusal_once(const std::string& session_id, std::string_view path, const std::string& reason) {
    static std::mutex mu;
    static std::set<std::string> logged;
    constexpr std::size_t kMaxRemembered = 1024;
    std::string key = std::string(path) + '\n' + reason;
    {
        std::lock_guard lock(mu);
        if (logged.count(key) != 0) return;
        if (logged.size() >= kMaxRemembered) logged.erase(logged.begin());
        logged.insert(std::move(key));
    }
    log::warn(fmt::format("Transcript ignored session_id={} path={} reason={}", log::value(session_id),
                          log::value(path), reason));
}

// Placeholder messages the CLI writes itself (errors, interruptions) name
// no real model.
bool model_worth_naming(const std::string& model) { return !model.empty() && model != "<synthetic>"; }

void add_to(std::uint64_t& total, std::uint64_t n) {
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

}  // namespace

bool hook_reads_transcript(std::string_view hook) {
    return hook == "Stop" || hook == "SubagentStop" || hook == "PreCompact" || hook == "SessionEnd";
}

fs::path transcript_root() { return home_dir() / ".claude" / "projects"; }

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
    Fd f{::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return make_err(std::string("cannot be opened"));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return make_err(std::string("not a regular file"));
    // The file opened is the file checked: a directory swapped for a link
    // between the check and the open is caught here.
    if (auto opened = opened_path(f.fd); opened && *opened != real)
        return make_err(std::string("changed while opened"));

    TranscriptRead out;
    out.path = real.string();
    out.file_id = static_cast<std::uint64_t>(st.st_ino);
    const auto size = static_cast<std::uint64_t>(st.st_size);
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
    auto buf = read_at(f.fd, out.start, want);
    if (!buf) return make_err(std::string("read failed"));
    scan(*buf, buf->size() == limit, out);
    return out;
}

std::optional<AgentEvent> apply_transcript_read(SessionState& s, const TranscriptRead& r) {
    TranscriptCursor& c = s.transcript;
    const bool same_file = c.path == r.path && c.file_id == r.file_id;
    // A read that began where the cursor stands (or started the file over)
    // moves it; a concurrent read that got less far does not move it back.
    const bool take = !same_file || r.restarted || r.start == c.offset || r.end > c.offset;
    if (take) {
        c.path = r.path;
        c.file_id = r.file_id;
        c.offset = r.end;
        c.skip_line = r.skip_line;
        if (!r.cli_cost.is_null()) c.cli_cost = r.cli_cost;
    }

    TranscriptTotals totals;
    for (const MessageUsage& m : r.messages) {
        if (!c.message_ids.insert(m.id).second) continue;  // counted before
        add_to(totals.input, m.input);
        add_to(totals.output, m.output);
        add_to(totals.cache_read, m.cache_read);
        add_to(totals.cache_write, m.cache_write);
        if (model_worth_naming(m.model) && totals.models.empty()) totals.models.push_back(m.model);
    }
    return transcript_rule(s, totals);
}

namespace {

// The session's position, without its ids (they stay in the record).
std::optional<TranscriptCursor> cursor_of(const SessionStore& store, const std::string& session_id) {
    return store.read(session_id, [](const SessionState& s) {
        TranscriptCursor c;
        c.path = s.transcript.path;
        c.offset = s.transcript.offset;
        c.file_id = s.transcript.file_id;
        c.skip_line = s.transcript.skip_line;
        return c;
    });
}

// Applies a read under the write lock, then wakes live listeners after it
// is released.
void apply_and_publish(SessionStore& store, const std::string& session_id, const TranscriptRead& read) {
    std::optional<AgentEvent> stored;
    std::shared_ptr<LiveChannel> live;
    store.write(session_id, [&](SessionState& s) {
        stored = apply_transcript_read(s, read);
        if (stored) live = s.live.channel();
    });
    if (!stored) return;
    if (live) live->send(*stored);
    if (const auto* usage = std::get_if<ev::TokenUsage>(&*stored))
        log::info(fmt::format("Read transcript usage session_id={} input={} output={}", log::value(session_id), usage->input,
                              usage->output));
}

// Reads until the file is caught up (each read bounded), or a read makes
// no progress. Used off the request path.
void read_to_end(SessionStore& store, const std::string& session_id, const std::string& path, const fs::path& root) {
    for (int round = 0; round < 64; ++round) {
        auto from = cursor_of(store, session_id);
        if (!from) return;  // removed meanwhile
        auto read = read_transcript(path, *from, root);
        if (!read) {
            log_refusal_once(session_id, path, read.error());
            return;
        }
        apply_and_publish(store, session_id, read.value());
        if (read->end == read->start) return;  // nothing more now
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

    void post(const std::shared_ptr<SessionStore>& store, const std::string& session_id, const std::string& path,
              const fs::path& root) {
        std::lock_guard lock(mu_);
        const auto key = std::make_pair(static_cast<const void*>(store.get()), session_id);
        if (!queued_.insert(key).second) return;
        jobs_.push_back(Job{key, store, session_id, path, root});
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
    using Key = std::pair<const void*, std::string>;
    struct Job {
        Key key;
        std::weak_ptr<SessionStore> store;
        std::string session_id, path;
        fs::path root;
    };

    void run() {
        // Below the request threads, so a hook answer never waits for a read
        // on a busy machine.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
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
            if (auto store = job.store.lock()) read_to_end(*store, job.session_id, job.path, job.root);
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

void sync_transcript_for_hook(const std::shared_ptr<SessionStore>& store, const std::string& session_id,
                              std::string_view hook_name, const Json& payload, const fs::path& root_in) {
    if (!hook_reads_transcript(hook_name) || !store) return;
    const auto path = json_str(payload, "transcript_path");
    if (!path) return;
    const fs::path root = root_in.empty() ? transcript_root() : root_in;

    auto from = cursor_of(*store, session_id);
    if (!from) return;  // removed meanwhile

    // How much waits to be read decides where the reading happens.
    auto real = check_transcript_path(*path, root);
    if (!real) {
        log_refusal_once(session_id, *path, real.error());
        return;
    }
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return;
    TranscriptRead position;
    position.path = real->string();
    position.file_id = static_cast<std::uint64_t>(st.st_ino);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool same_file = from->path == position.path && from->file_id == position.file_id && from->offset <= size;
    const std::uint64_t pending = same_file ? size - from->offset : size;

    if (pending <= kInlineReadLimit) {
        auto read = read_transcript(*path, *from, root);  // no lock held
        if (!read) {
            log_refusal_once(session_id, *path, read.error());
            return;
        }
        apply_and_publish(*store, session_id, read.value());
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
    apply_and_publish(*store, session_id, position);
    BackgroundReads::instance().post(store, session_id, *path, root);
}

void wait_for_background_transcript_reads() { BackgroundReads::instance().wait_idle(); }

}  // namespace tavri::server::ingest
