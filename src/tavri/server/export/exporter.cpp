/*
 * Turns hook notes into OpenTelemetry spans, logs and metric points, and posts them in batches to
 * a receiver from one background thread. note() puts notes under mu_ into a bounded inbox. run()
 * swaps the inbox out, applies any new configuration, and lets the Worker turn notes into records,
 * collect per-session metrics at each flush interval, trim the queues and send due batches,
 * backing off on retryable failures. After each step the worker's status snapshot is copied into
 * status_ under the lock. flush_and_stop sets a deadline that makes run() send what it can once,
 * drop the rest and exit.
 */
#include "tavri/server/export/exporter.h"

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/export/gzip.h"

namespace tavri::server::exporting {

namespace {

using Clock = std::chrono::steady_clock;
// Indexes into sent, dropped and kSignals, so their order must match the order of kSignals.
constexpr std::size_t kTraces = 0, kLogs = 1, kMetrics = 2;
constexpr std::array<Signal, 3> kSignals{Signal::Traces, Signal::Logs, Signal::Metrics};

// Status 0 means no HTTP answer came, and send_batch then reports answer.error. These statuses
// keep the batch for another try, and every other failure drops it.
bool retryable(unsigned status) { return status == 0 || status == 429 || status == 502 || status == 503 || status == 504; }

Json time_or_null(const std::optional<Timestamp>& t) { return t ? Json(format_rfc3339(*t)) : Json(nullptr); }

// Drops the oldest records beyond `limit`; returns how many.
template <class T>
std::size_t trim_oldest(std::deque<T>& q, std::size_t limit) {
    std::size_t dropped = 0;
    // With a limit of 100 and 130 queued, the 30 records at the front (the oldest) go and 30 is
    // returned.
    while (q.size() > limit) {
        q.pop_front();
        ++dropped;
    }
    return dropped;
}

}  // namespace

// Per session: calls started and not yet ended, and what the notes counted.
struct Track {
    // A multimap, so two starts under the same key both stay open.
    std::multimap<std::string, OpenToolCall> open;  // by call id, or "#" + tool without one
    std::map<std::string, std::int64_t> findings, interventions;
    // Set when the track is created from the first note's time, and passed to session_metrics as
    // the start of the counts.
    Timestamp counted_since{};
    // Set by every note and cleared by collect_metrics, so only sessions with new notes produce
    // metric points.
    bool metrics_due = false;
    // Keys of the session's request records already sent as chat spans
    // (those the session still holds, so at most telemetry::kMaxApiRecords).
    std::unordered_set<std::string> chats_sent;
    // Steady-clock time of the last access; the track with the smallest value is evicted when
    // there are too many.
    Clock::time_point touched{};
};

// Everything only the exporter's thread touches.
struct Exporter::Worker {
    SharedEnv env;
    OtelConfig config;
    // The config_version_ last applied; run() copies the configuration whenever the two differ.
    std::uint64_t version = ~std::uint64_t{0};
    std::optional<Endpoint> endpoint;
    Resource resource;
    Scope scope = make_scope();

    std::deque<SpanData> spans;
    std::deque<LogData> logs;
    std::deque<MetricPoint> metrics;
    // Per-signal counters, indexed by kTraces, kLogs and kMetrics.
    std::array<std::uint64_t, 3> sent{}, dropped{};
    std::uint64_t requests = 0, failed_requests = 0;
    std::string last_error;
    std::optional<Timestamp> last_error_at, last_sent_at;

    // Consecutive retryable failures, which drive the backoff; reset by a success or an endpoint
    // change.
    int attempt = 0;
    std::optional<Clock::time_point> retry_at;
    Clock::time_point last_flush = Clock::now();
    std::unordered_map<std::string, Track> tracks;
    std::mt19937_64 rng{std::random_device{}()};
    HttpClient client;  // one kept-alive connection to the receiver

    std::size_t queued(std::size_t signal) const {
        return signal == kTraces ? spans.size() : signal == kLogs ? logs.size() : metrics.size();
    }
    std::size_t queued_total() const { return spans.size() + logs.size() + metrics.size(); }

    // Because the oldest records go first, a receiver that stays down leaves at most
    // max_queue_size of the newest records per signal.
    void bound_queues() {
        const std::size_t limit = config.max_queue_size;
        dropped[kTraces] += trim_oldest(spans, limit);
        dropped[kLogs] += trim_oldest(logs, limit);
        dropped[kMetrics] += trim_oldest(metrics, limit);
    }

    // Used when export is turned off. Queued records count as dropped, and tracks are cleared, so
    // open calls and counts start again when export is turned back on.
    void drop_everything() {
        dropped[kTraces] += spans.size();
        dropped[kLogs] += logs.size();
        dropped[kMetrics] += metrics.size();
        spans.clear();
        logs.clear();
        metrics.clear();
        tracks.clear();
        retry_at.reset();
        attempt = 0;
    }

    void fail(std::string message) {
        last_error = std::move(message);
        last_error_at = env->now();
    }

    Track& track(const std::string& session_id, Timestamp now) {
        auto [it, fresh] = tracks.try_emplace(session_id);
        if (fresh) {
            it->second.counted_since = now;
            // Only a newly created session can push the map past kMaxTrackedSessions. The scan is
            // linear over all tracks and skips the one just added.
            if (tracks.size() > kMaxTrackedSessions) {
                // The session touched longest ago goes (its open calls end
                // as spans without a start; its counts start again).
                auto oldest = tracks.end();
                for (auto t = tracks.begin(); t != tracks.end(); ++t)
                    if (t != it && (oldest == tracks.end() || t->second.touched < oldest->second.touched)) oldest = t;
                if (oldest != tracks.end()) tracks.erase(oldest);
                it = tracks.find(session_id);
            }
        }
        it->second.touched = Clock::now();
        return it->second;
    }

    // ---- notes into records ----

    void take(const HookNote& n, SessionStore& store) {
        // The note's own time, not the clock, becomes counted_since for a new track.
        Track& t = track(n.session_id, n.time);
        t.metrics_due = true;
        if (n.kind == HookNote::Kind::ToolStart) {
            // At the cap, the entry with the smallest key goes, because the multimap is ordered by
            // key and not by start time.
            if (t.open.size() >= kMaxOpenToolCalls) t.open.erase(t.open.begin());
            // A call without an id is keyed "#" plus its tool, so an end without an id finds a
            // start of the same tool.
            t.open.emplace(n.tool_call_id.empty() ? "#" + n.tool : n.tool_call_id, OpenToolCall{n.tool, n.time});
        } else if (n.kind == HookNote::Kind::ToolEnd) {
            std::optional<OpenToolCall> start;
            auto it = t.open.find(n.tool_call_id.empty() ? "#" + n.tool : n.tool_call_id);
            if (it != t.open.end()) {
                start = it->second;
                t.open.erase(it);
            }
            // An end with no matching start still becomes a span; tool_span gets an empty start.
            spans.push_back(tool_span(n.session_id, n, start));
        }
        for (auto& l : finding_logs(n)) logs.push_back(std::move(l));
        // A detection without a category is counted under "unknown"; strategies are handled the
        // same way on the next line.
        for (const Json& d : n.detections) t.findings[json_str(d, "category").value_or("unknown")] += 1;
        for (const Json& s : n.strategies) t.interventions[json_str(s, "strategy").value_or("unknown")] += 1;
        if (n.kind == HookNote::Kind::SessionEnd || n.kind == HookNote::Kind::StopFailure) {
            // The root span is made only if the store still holds the session. Calls left open are
            // then discarded without spans.
            if (auto summary = store.read(n.session_id, [](const SessionRecord& s) { return summarize(s); }))
                spans.push_back(root_span(*summary, n.time));
            t.open.clear();
        }
    }

    // Per session marked by a note since the last time: its metric points,
    // and a chat span for each request record not sent yet.
    void collect_metrics(SessionStore& store) {
        const Timestamp now = env->now();
        struct Copy {
            SessionTotals summary;
            std::vector<ChatRequest> chats;
            std::unordered_set<std::string> keys;  // every record the session holds
        };
        for (auto& [id, t] : tracks) {
            if (!t.metrics_due) continue;
            t.metrics_due = false;
            // Everything needed is copied inside the read callback, so nothing refers to the
            // record once read returns.
            auto copy = store.read(id, [&t](const SessionRecord& s) {
                Copy c{summarize(s), {}, {}};
                const auto& records = s.telemetry.requests;
                // Records are only ever appended: when the newest was sent, all were.
                if (records.empty() || t.chats_sent.count(records.back().key) != 0) return c;
                for (const auto& r : records) {
                    c.keys.insert(r.key);
                    if (t.chats_sent.count(r.key) == 0) c.chats.push_back(chat_request(s.id, r));
                }
                return c;
            });
            if (!copy) continue;
            // keys is empty when the shortcut was taken, and chats_sent is then kept. Otherwise it
            // becomes exactly the keys the session holds now, so keys of records no longer held
            // fall out.
            if (!copy->keys.empty()) t.chats_sent = std::move(copy->keys);
            const auto provider = provider_for(copy->summary);
            for (const ChatRequest& r : copy->chats) spans.push_back(chat_span(r, provider));
            // The points carry the counts gathered from counted_since up to now.
            for (auto& p : session_metrics(copy->summary, t.findings, t.interventions, t.counted_since, now))
                metrics.push_back(std::move(p));
        }
    }

    // ---- sending ----

    template <class T, class Encode>
    bool send_batch(std::size_t signal, std::deque<T>& q, Encode&& encode, const HeaderList& headers,
                    std::chrono::milliseconds timeout) {
        // Takes up to batch_size records from the front, the oldest first.
        const std::size_t n = std::min<std::size_t>(q.size(), config.batch_size);
        std::vector<T> batch(std::make_move_iterator(q.begin()), std::make_move_iterator(q.begin() + n));
        q.erase(q.begin(), q.begin() + n);
        const Protocol protocol = config.protocol;
        std::string body = encode(protocol, resource, scope, batch);
        HeaderList all = headers;
        all.emplace_back("Content-Type", content_type(protocol));
        if (config.gzip) {
            // If compression fails, the body goes uncompressed and without the encoding header.
            if (auto z = gzip_compress(body)) {
                body = std::move(*z);
                all.emplace_back("Content-Encoding", "gzip");
            }
        }
        ++requests;
        HttpAnswer answer = client.post(*endpoint, endpoint->signal_path(signal_name(kSignals[signal])), all,
                                        std::move(body), timeout);
        if (answer.status >= 200 && answer.status < 300) {
            // The rejected count is clamped to [0, n]. If n is 100 and the receiver reports 130,
            // then 100 are dropped and 0 sent; a negative count becomes 0.
            const auto rejected = static_cast<std::uint64_t>(std::max<std::int64_t>(
                0, std::min<std::int64_t>(rejected_in_response(protocol, answer.body), static_cast<std::int64_t>(n))));
            sent[signal] += n - rejected;
            dropped[signal] += rejected;
            // A partial rejection is recorded as an error but still counts as a success for
            // backoff.
            if (rejected > 0) fail(fmt::format("the receiver rejected {} of {} {}", rejected, n, signal_name(kSignals[signal])));
            last_sent_at = env->now();
            attempt = 0;
            retry_at.reset();
            return true;
        }
        ++failed_requests;
        const std::string what = answer.status != 0
                                     ? fmt::format("{} answered HTTP {}", endpoint->url(), answer.status)
                                     : fmt::format("{}: {}", endpoint->url(), answer.error);
        if (!retryable(answer.status)) {
            // A non-retryable failure loses the batch; returning true lets send_due go on with the
            // next one.
            dropped[signal] += n;
            fail(fmt::format("{}; {} {} dropped", what, n, signal_name(kSignals[signal])));
            return true;  // go on with the next batch
        }
        // Keep the batch at the front and wait before the next try.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) q.push_front(std::move(*it));
        ++attempt;
        const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff);
        // The delay starts at 1 s and doubles up to 64 s (the shift stops at 6), is capped at
        // kMaxBackoff, then scaled by a factor in [0.5, 1). For example, a third attempt gives
        // 4000 ms, so the wait is between 2000 and 4000 ms if the cap allows.
        std::chrono::milliseconds wait(std::int64_t{1000} << std::min(attempt - 1, 6));
        wait = std::min(wait, cap);
        std::uniform_real_distribution<double> jitter(0.5, 1.0);
        wait = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * jitter(rng)));
        // Retry-After can only lengthen the jittered wait, and is capped at five minutes.
        if (answer.retry_after)
            wait = std::max(wait, std::chrono::milliseconds(std::min<std::chrono::seconds>(*answer.retry_after,
                                                                                            std::chrono::minutes(5))));
        retry_at = Clock::now() + wait;
        fail(fmt::format("{}; retrying in {:.1f} s", what, static_cast<double>(wait.count()) / 1000.0));
        // false makes send_due stop sending every signal until retry_at.
        return false;
    }

    // Sends the batches that are due; with `all` (a flush) everything.
    // Stops at the first failure that asks for a retry.
    void send_due(bool all, std::optional<Clock::time_point> deadline) {
        if (!endpoint) return;
        // Headers are resolved once per call and shared by every batch it sends.
        const HeaderList headers = resolve_headers(config, *env);
        // Each request gets kRequestTimeout, shortened to the time left before the deadline but
        // never below 1 ms.
        auto timeout = [&]() -> std::chrono::milliseconds {
            auto t = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                t = std::max(std::chrono::milliseconds(1), std::min(t, left));
            }
            return t;
        };
        auto due = [&](std::size_t signal) {
            const std::size_t n = queued(signal);
            // Without all, a signal is due only with a full batch; with a batch_size of 512, 300
            // queued spans wait for the interval.
            return n > 0 && (all || n >= config.batch_size);
        };
        auto out_of_time = [&] { return deadline && Clock::now() >= *deadline; };
        // Rounds over the three signals repeat while any batch went out, so the queues drain one
        // batch at a time. The loop ends at the deadline, on a retryable failure, or when nothing
        // is due.
        while (!out_of_time()) {
            bool progressed = false;
            for (std::size_t s = 0; s < 3 && !out_of_time(); ++s) {
                if (!due(s)) continue;
                bool ok = s == kTraces   ? send_batch(s, spans, encode_traces_fn, headers, timeout())
                          : s == kLogs   ? send_batch(s, logs, encode_logs_fn, headers, timeout())
                                         : send_batch(s, metrics, encode_metrics_fn, headers, timeout());
                if (!ok) return;
                progressed = true;
            }
            if (!progressed) break;
        }
    }

    static std::string encode_traces_fn(Protocol p, const Resource& r, const Scope& s, const std::vector<SpanData>& v) {
        return encode_traces(p, r, s, v);
    }
    static std::string encode_logs_fn(Protocol p, const Resource& r, const Scope& s, const std::vector<LogData>& v) {
        return encode_logs(p, r, s, v);
    }
    static std::string encode_metrics_fn(Protocol p, const Resource& r, const Scope& s,
                                         const std::vector<MetricPoint>& v) {
        return encode_metrics(p, r, s, v);
    }

    // Without the inbox (Exporter::status adds it).
    Json status(bool enabled) const {
        Json signals = Json::object();
        std::uint64_t total_sent = 0, total_dropped = 0;
        for (std::size_t s = 0; s < 3; ++s) {
            signals[signal_name(kSignals[s])] =
                Json{{"queued", queued(s)}, {"sent", sent[s]}, {"dropped", dropped[s]}};
            total_sent += sent[s];
            total_dropped += dropped[s];
        }
        // Exporter::status may turn "idle" into "sending" once it adds what waits in the inbox.
        const char* state = !enabled ? "off" : retry_at ? "retrying" : "idle";
        std::optional<Timestamp> next_retry;
        // Converts the steady-clock retry time into wall time by adding the remaining wait to
        // env->now().
        if (retry_at) next_retry = env->now() + std::chrono::duration_cast<std::chrono::nanoseconds>(*retry_at - Clock::now());
        return Json{{"enabled", enabled},
                    {"endpoint", config.endpoint},
                    {"state", state},
                    {"queued", static_cast<std::uint64_t>(queued_total())},
                    {"sent", total_sent},
                    {"dropped", total_dropped},
                    {"requests", requests},
                    {"failed_requests", failed_requests},
                    {"last_error", last_error.empty() ? Json(nullptr) : Json(last_error)},
                    {"last_error_at", time_or_null(last_error_at)},
                    {"last_sent_at", time_or_null(last_sent_at)},
                    {"next_retry_at", time_or_null(next_retry)},
                    {"signals", std::move(signals)}};
    }
};

Exporter::Exporter(SharedSessionStore store, SharedEnv env)
    : store_(std::move(store)), worker_(std::make_unique<Worker>()) {
    worker_->env = std::move(env);
    // A disabled snapshot, so status() answers before any worker step has run.
    status_ = worker_->status(false);
}

Exporter::~Exporter() {
    {
        std::lock_guard lock(mu_);
        // stop_ is set under the lock so run's wait predicate sees it. join then waits for the
        // step in progress, which may be in the middle of a request.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

OtelConfig Exporter::config() const {
    std::lock_guard lock(mu_);
    return config_;
}

void Exporter::configure(OtelConfig c) {
    {
        std::lock_guard lock(mu_);
        // Once stopped, configuration is ignored, and no thread is started after shutdown.
        if (stop_) return;
        // The thread starts with the first export turned on; a server that
        // never exports runs none.
        if (c.enabled && !thread_.joinable()) thread_ = std::thread([this] { run(); });
        enabled_.store(c.enabled, std::memory_order_relaxed);
        if (!c.enabled) {
            // Turning export off discards waiting notes and counts them as dropped.
            inbox_dropped_ += inbox_.size();
            inbox_.clear();
        }
        config_ = std::move(c);
        // The version bump is what tells run() to apply the new configuration.
        ++config_version_;
    }
    cv_.notify_all();
}

void Exporter::note(HookNote n) {
    // A relaxed atomic read avoids the mutex while export is off; the check is repeated under the
    // lock.
    if (!enabled()) return;
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        // Once a flush has begun, new notes are refused.
        if (!config_.enabled || flush_deadline_) return;
        // When the inbox is full, the oldest note gives way.
        if (inbox_.size() >= kMaxInbox) {
            inbox_.pop_front();
            ++inbox_dropped_;
        }
        const bool ends = n.kind == HookNote::Kind::SessionEnd || n.kind == HookNote::Kind::StopFailure;
        inbox_.push_back(std::move(n));
        // The thread wakes at its flush interval anyway; earlier when a
        // batch may be full (once, as the inbox reaches it) or a session ended.
        wake = ends || inbox_.size() == config_.batch_size;
    }
    if (wake) cv_.notify_one();
}

Json Exporter::status() const {
    std::lock_guard lock(mu_);
    // The worker's last account, with what waits in the inbox now (so a
    // note just handed over never reads as nothing queued).
    Json s = status_;
    // For example, 10 queued in the worker and 3 in the inbox read as 13.
    s["queued"] = s["queued"].get<std::uint64_t>() + inbox_.size();
    s["dropped"] = s["dropped"].get<std::uint64_t>() + inbox_dropped_;
    s["enabled"] = config_.enabled;
    if (!config_.enabled) s["state"] = "off";
    else if (s["state"] == "idle" && s["queued"].get<std::uint64_t>() > 0) s["state"] = "sending";
    return s;
}

void Exporter::flush_and_stop(std::chrono::milliseconds budget) {
    std::unique_lock lock(mu_);
    // With no thread running, or already stopped or flushed, this only marks the stop and returns
    // at once.
    if (stop_ || flushed_ || !thread_.joinable()) {
        stop_ = true;
        return;
    }
    flush_deadline_ = Clock::now() + budget;
    cv_.notify_all();
    // run() sets flushed_ both after the deadline pass and when it exits, so this wait ends either
    // way.
    cv_.wait(lock, [&] { return flushed_; });
}

ConnectionCheck Exporter::check_endpoint(const OtelConfig& c, const Env& env, std::chrono::milliseconds timeout) {
    ConnectionCheck out;
    auto endpoint = parse_endpoint(c.endpoint);
    if (!endpoint.ok()) {
        out.message = endpoint.error();
        return out;
    }
    std::vector<std::string> missing;
    HeaderList headers = resolve_headers(c, env, &missing);
    headers.emplace_back("Content-Type", content_type(c.protocol));
    // An export with no spans is sent as the probe, through a standalone http_post rather than the
    // worker's kept-alive client.
    const std::string body = encode_traces(c.protocol, make_resource({}), make_scope(), {});
    HttpAnswer answer = http_post(*endpoint, endpoint->signal_path("traces"), headers, body, timeout);
    out.status = answer.status;
    // Only a 2xx answer counts as connected; the message is filled in either way.
    out.connected = answer.status >= 200 && answer.status < 300;
    if (answer.status == 0) out.message = answer.error;
    else out.message = fmt::format("{} answered HTTP {}", endpoint->url(), answer.status);
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
        out.message += fmt::format(" (headers without a value: {})", names);
    }
    return out;
}

void Exporter::run() {
    Worker& w = *worker_;
    std::unique_lock lock(mu_);
    while (true) {
        // When to look again: the flush interval, a retry, or at once.
        auto wake = w.last_flush + std::chrono::seconds(std::max<std::uint32_t>(1, w.config.flush_interval_secs));
        // A pending retry later than the interval pushes the wake-up back.
        if (w.retry_at) wake = std::max(wake, *w.retry_at);
        // While export is off, only the predicate wakes the thread; an hour is just a long wait.
        if (!w.config.enabled) wake = Clock::now() + std::chrono::hours(1);
        // These conditions mirror those in note() for an early wake-up, plus stop, flush and a
        // configuration change.
        cv_.wait_until(lock, wake, [&] {
            return stop_ || flush_deadline_ || config_version_ != w.version ||
                   (!inbox_.empty() && (inbox_.size() >= w.config.batch_size ||
                                        inbox_.back().kind == HookNote::Kind::SessionEnd ||
                                        inbox_.back().kind == HookNote::Kind::StopFailure));
        });
        if (stop_) break;

        const bool config_changed = config_version_ != w.version;
        OtelConfig next = config_changed ? config_ : OtelConfig{};
        if (config_changed) w.version = config_version_;
        std::deque<HookNote> notes;
        // The inbox is swapped out under the lock, so notes are processed after unlocking while
        // note() fills a fresh inbox.
        notes.swap(inbox_);
        const auto deadline = flush_deadline_;
        // The lock is released, so note(), status() and configure() never wait on the store or the
        // network.
        lock.unlock();

        // A step that throws (out of memory and the like) loses what it held,
        // never the server: the exporter carries on with the next batch.
        try {
            if (config_changed) {
                const bool was_enabled = w.config.enabled;
                const bool endpoint_changed = next.endpoint != w.config.endpoint;
                w.config = std::move(next);
                // Only a switch from on to off drops the queues; a change made while export stays
                // on keeps them.
                if (!w.config.enabled && was_enabled) w.drop_everything();
                auto ep = parse_endpoint(w.config.endpoint);
                w.endpoint = ep.ok() ? std::optional<Endpoint>(*ep) : std::nullopt;
                w.resource = make_resource(w.config.include_user ? std::string_view(w.env->user_name) : std::string_view());
                // A new endpoint starts without backoff, so it is tried at once.
                if (endpoint_changed) {
                    w.retry_at.reset();
                    w.attempt = 0;
                }
                // A newly enabled export restarts the interval, so its first full flush comes one
                // interval later.
                if (w.config.enabled && !was_enabled) w.last_flush = Clock::now();
            }
            if (w.config.enabled) {
                for (const HookNote& n : notes) w.take(n, *store_);
                const auto now = Clock::now();
                const bool interval_over =
                    now >= w.last_flush + std::chrono::seconds(std::max<std::uint32_t>(1, w.config.flush_interval_secs));
                // Metrics are collected at the end of each interval and once more on a flush.
                if (interval_over || deadline) {
                    w.collect_metrics(*store_);
                    w.last_flush = now;
                }
                w.bound_queues();
                // A pending retry holds every send back, except during a flush, which clears it
                // and tries at once.
                const bool may_send = deadline || !w.retry_at || now >= *w.retry_at;
                if (may_send) {
                    if (deadline) w.retry_at.reset();
                    // all is true at the end of an interval or on a flush; otherwise only full
                    // batches go out.
                    w.send_due(interval_over || deadline.has_value(), deadline);
                    if (deadline) {
                        // What the budget did not cover is lost with the process.
                        w.dropped[kTraces] += w.spans.size();
                        w.dropped[kLogs] += w.logs.size();
                        w.dropped[kMetrics] += w.metrics.size();
                        w.spans.clear();
                        w.logs.clear();
                        w.metrics.clear();
                    }
                }
            }

        } catch (const std::exception& e) {
            log::warn(fmt::format("OpenTelemetry export step failed: {}", e.what()));
        } catch (...) {
            log::warn("OpenTelemetry export step failed");
        }

        lock.lock();
        // The snapshot is published under the lock for status() to read.
        status_ = w.status(config_.enabled);
        // A flush makes exactly one pass, then ends the thread and wakes flush_and_stop.
        if (deadline) {
            flushed_ = true;
            stop_ = true;
            cv_.notify_all();
            break;
        }
    }
    // When run() exits through stop_, this releases any thread still waiting in flush_and_stop.
    if (!flushed_) {
        flushed_ = true;
        cv_.notify_all();
    }
}

}  // namespace tavri::server::exporting
