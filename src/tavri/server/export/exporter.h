// The OpenTelemetry exporter: sends what sessions do to an OTLP/HTTP
// receiver (an OpenTelemetry Collector) without ever slowing ingestion.
//
// Ingestion hands each hook over as a small HookNote (note()): one atomic
// check when export is off, else a move into an inbox under a mutex held
// for microseconds; nothing waits on the network or the disk. A thread of
// its own does the rest:
//
//   notes      -> spans (tool calls; the root span at a session's end)
//                 and log records (findings, interventions), and marks the
//                 session for its metric points
//   every flush interval, or once a signal has batch_size records waiting:
//              metric points of the marked sessions (from their records,
//                 copied under the store's read lock), then per signal
//                 batches of at most batch_size records, encoded
//                 (protobuf or JSON), gzip-compressed and POSTed
//   on 429, 502, 503, 504 or no answer: the batch stays, and the next try
//                 waits 1 s, 2 s, 4 s ... up to 60 s (or the Retry-After
//                 the receiver asked for), each wait shortened by up to
//                 half at random so many servers do not retry in step;
//   any other refusal drops the batch (counted, last error kept).
//
// Bounds: each signal holds at most max_queue_size records; beyond that the
// oldest are dropped and counted, as are notes beyond kMaxInbox. Nothing
// else is ever dropped. status() reports queued, sent and dropped records,
// requests and the last error.
//
// Thread safety: every public member may be called from any thread. The
// store's lock is taken only by the exporter's thread, for reading one
// session at a time, never while it encodes or sends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavri/core/json.h"
#include "tavri/server/export/otel_config.h"
#include "tavri/server/export/span_builder.h"
#include "tavri/server/store/store.h"

namespace tavri::server::exporting {

inline constexpr std::size_t kMaxInbox = 65'536;
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::size_t kMaxTrackedSessions = 10'000;
inline constexpr std::size_t kMaxOpenToolCalls = 512;  // per session

// What POST /api/v1/export/test/opentelemetry answers.
struct ConnectionCheck {
    bool connected = false;
    unsigned status = 0;
    std::string message;
};

class Exporter {
public:
    // Header references (${env:NAME}) are resolved from `env`'s variables.
    Exporter(SharedSessionStore store, SharedEnv env);
    ~Exporter();  // stops the thread; what still waits is not sent
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // The settings in force, and a change of them (takes effect at once;
    // keeping them on disk is the caller's). Turning the export off drops
    // what waits (counted as dropped).
    OtelConfig config() const;
    void configure(OtelConfig c);

    bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

    // The ingest path's call: queues the note when export is on.
    void note(HookNote n);

    // {"enabled", "endpoint", "state", "queued", "sent", "dropped",
    //  "requests", "failed_requests", "last_error", "last_error_at",
    //  "last_sent_at", "next_retry_at", "signals": {traces|logs|metrics:
    //  {"queued", "sent", "dropped"}}}
    Json status() const;

    // Sends everything that waits, within `budget`, then stops the thread
    // (server shutdown). What could not be sent is counted as dropped.
    void flush_and_stop(std::chrono::milliseconds budget);

    // One empty export request to the endpoint with these settings' headers:
    // connected when it answers 2xx. Blocks up to `timeout`.
    static ConnectionCheck check_endpoint(const OtelConfig& c, const Env& env, std::chrono::milliseconds timeout);

private:
    struct Worker;
    void run();

    SharedSessionStore store_;
    std::atomic<bool> enabled_{false};

    mutable std::mutex mu_;  // guards everything below; held for microseconds
    std::condition_variable cv_;
    OtelConfig config_;
    std::uint64_t config_version_ = 0;
    std::deque<HookNote> inbox_;
    std::uint64_t inbox_dropped_ = 0;
    bool stop_ = false;
    std::optional<std::chrono::steady_clock::time_point> flush_deadline_;  // set by flush_and_stop
    bool flushed_ = false;
    Json status_;  // the worker's last published status

    std::unique_ptr<Worker> worker_;  // the thread's own state
    std::thread thread_;
};

}  // namespace tavri::server::exporting
