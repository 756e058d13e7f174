// The dashboard server's start-up, timers, signals and shutdown.
//
// Signals: SIGINT (Ctrl+C), SIGTERM (kill, service managers) and SIGHUP
// (the terminal closed) all stop the server the same way. They are blocked
// in every server thread from the first moment and picked up by one thread
// waiting for them, so a signal during start-up is never lost (start-up
// stops before the server comes up) and never reaches the Python
// interpreter as a KeyboardInterrupt.
//
// Threads: one io_context on a pool of one thread per core runs every
// connection; session files are written on a separate thread so no request
// waits on the disk. An exception escaping a connection's handler ends that
// connection only: the pool thread logs it and keeps running.
//
// Shutdown: stop accepting, close every connection (streams at once,
// requests in progress after their answer, at most kShutdownGrace), then
// save every session. A save that does not write every session is
// reported with the number of sessions not written and ends run_server
// with an error. When the terminal or console is closing (SIGHUP; on
// Windows the console's close, log-off and shut-down events, after which
// the system ends the process within about 5 s) the sessions are saved
// first, the connections get kHurriedGrace and the export kHurriedGrace,
// and the last save writes only what changed meanwhile.
#include "tavri/server/net/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "tavri/core/atomic_file.h"
#include "tavri/core/json.h"
#include "tavri/core/log.h"
#include "tavri/core/platform.h"
#include "tavri/server/hooks/claude_cli.h"
#include "tavri/server/export/exporter.h"
#include "tavri/server/hooks/hooks.h"
#include "tavri/server/net/listener.h"
#include "tavri/server/net/server_core.h"
#include "tavri/core/env.h"
#include "tavri/server/net/origin_policy.h"
#include "tavri/server/routes/replay.h"
#include "tavri/server/net/start_checks.h"
#include "tavri/server/store/store.h"

namespace tavri::server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kSaveInterval = 30s;
constexpr auto kShutdownGrace = 5s;
constexpr auto kExportFlushBudget = 5s;
// The waits of a shutdown in a hurry (see above): together with the first
// save they stay well inside the system's deadline.
constexpr auto kHurriedGrace = 1s;
static_assert(2 * kHurriedGrace < std::chrono::milliseconds(platform::kClosingDeadlineMs) / 2);

// Operator lines go to standard output, flushed at once: it may be a pipe.
void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// What ends a server run: a stop asked for by a call (the background
// server's stop()) or by a signal (StopSignals); `hurried` once any of them
// came from a closing terminal or console.
class StopSource {
public:
    void request(platform::StopKind kind = platform::StopKind::Interrupt) {
        std::lock_guard lock(mu_);
        requested_ = true;
        if (kind == platform::StopKind::Closing) hurried_ = true;
        cv_.notify_all();
    }
    bool requested() const {
        std::lock_guard lock(mu_);
        return requested_;
    }
    bool hurried() const {
        std::lock_guard lock(mu_);
        return hurried_;
    }
    void wait_requested() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return requested_; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool requested_ = false;
    bool hurried_ = false;
};

// The user's stop requests (signals; on Windows console events), taken by
// a thread of their own; see platform::StopRequests. Once the run is over
// (sessions saved), a console being closed may let the process end.
class StopSignals final : public StopSource {
public:
    StopSignals()
        : requests_([](void* self, platform::StopKind kind) { static_cast<StopSignals*>(self)->request(kind); },
                    this) {}
    ~StopSignals() { requests_.finished(); }

private:
    platform::StopRequests requests_;
};

// Operator lines of one run: on standard output in the foreground, nowhere
// in the background (the caller has the port and the url).
struct Operator {
    bool announce = true;
    void operator()(std::string_view line) const {
        if (announce) say(line);
    }
};

void run_io(asio::io_context& ioc) {
    while (true) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            log::warn(fmt::format("a connection ended on an internal error: {}", e.what()));
        } catch (...) {
            log::warn("a connection ended on an internal error");
        }
    }
}

boost::system::error_code try_bind(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
#if defined(BOOST_ASIO_WINDOWS)
    // On Windows SO_REUSEADDR lets a second process bind a port in use;
    // the exclusive option makes the bind fail, so the next port is tried.
    using exclusive_address = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address(true), ec);
#else
    // Lets a restarted server bind its port while old connections linger.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// Binds 127.0.0.1 on the first free port from `start`, trying at most
// start..start+100 and never past 65535.
Result<std::uint16_t, std::string> bind_first_free(tcp::acceptor& acceptor, std::uint16_t start, const Operator& say) {
    const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{start} + 100, 65535);
    const std::string no_free = fmt::format("No free port found between {} and {}", start, last);
    std::uint32_t current = start;
    while (true) {
        boost::system::error_code ec = try_bind(acceptor, static_cast<std::uint16_t>(current));
        if (!ec) {
            boost::system::error_code e2;
            auto ep = acceptor.local_endpoint(e2);
            return static_cast<std::uint16_t>(e2 ? current : ep.port());
        }
        if (ec != asio::error::address_in_use)
            return make_err(fmt::format("Failed to bind to port {}: {}", current, ec.message()));
        if (current + 1 <= 65535) {
            std::string line = fmt::format("Port {} is in use, trying port {}...", current, current + 1);
            say(line);
            log::warn(line);
        }
        if (current >= last) return make_err(no_free);
        ++current;
    }
}

void say_interrupted(const Operator& say) {
    say("");
    say("Start-up interrupted; the server was not started.");
}

// The export settings in force from this start: the kept ones, changed by
// what serve() was given (and kept again when that changed them).
Result<exporting::OtelConfig, std::string> startup_export(const exporting::StartupExport& given, const Env& env) {
    auto wanted = exporting::startup_from_environment(given, env);
    if (!wanted.ok()) return make_err(wanted.error());
    const std::filesystem::path file = exporting::export_config_path(env);
    const exporting::OtelConfig kept = exporting::load_config(file);
    auto config = exporting::apply_startup(kept, *wanted);
    if (!config.ok()) return make_err(config.error());
    if (!(*config == kept))
        if (auto saved = exporting::save_config(*config, file); !saved.ok())
            log::warn("export settings not saved: " + saved.error());
    return *config;
}

// The ready file's text: where the server answers and which hooks it set up.
std::string ready_text(std::uint16_t port, const HookModeChoice& hooks) {
    return Json{{"port", port},
                {"url", fmt::format("http://127.0.0.1:{}", port)},
                {"pid", static_cast<long long>(platform::process_id())},
                {"hooks", to_json(hooks)}}
        .dump();
}

// One server run from loading the sessions to the final save, ended by
// `signals`; `on_serving` is called with the bound port once requests are
// answered (and the ready file written).
Result<Unit, std::string> serve_until(const ServeOptions& options, StopSource& signals, const Operator& say,
                                      const std::function<void(std::uint16_t)>& on_serving) {
    const std::uint16_t port = options.port;
    // The one reading of the process's home folder and variables.
    const SharedEnv env = std::make_shared<const Env>(Env::from_process());
    const std::filesystem::path sessions_folder = env->tavri_dir() / "sessions";
    auto export_config = startup_export(options.otlp, *env);
    if (!export_config.ok()) return make_err(export_config.error());
    auto checks = run_start_checks(env->home, say);
    if (!checks.ok()) return make_err(checks.error());

    auto store = new_store();
    store->set_live_cap(live_session_cap(*env));
    if (std::size_t loaded = load_sessions(*store, sessions_folder, env->now()); loaded > 0)
        say(fmt::format("Loaded {} historical sessions", loaded));
    // Requests answered after the last save come back from the journal
    // (TAVRI_JOURNAL=off runs without one, to measure what it costs).
    const bool journal_off = env->get("TAVRI_JOURNAL") == "off";
    SharedAppState app = make_app_state(
        store, env, journal_off ? nullptr : Journal::open(env->tavri_dir() / "journal", store), checks->token.value);
    app->storage->set(sessions_folder, checks->storage_problem);
    app->harness_config->write([&](HarnessConfigState& c) { c.remediation = options.remediation; });
    if (auto replayed = routes::replay_journal(*app); replayed.applied > 0)
        say(fmt::format("Replayed {} requests from the journal", replayed.applied));
    if (signals.requested()) {
        say_interrupted(say);
        return Unit{};
    }

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));
    tcp::acceptor acceptor(asio::make_strand(ioc));
    auto bound = bind_first_free(acceptor, port, say);
    if (!bound.ok()) return make_err(bound.error());
    if (signals.requested()) {
        say_interrupted(say);
        return Unit{};
    }
    boost::system::error_code ec;
    const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    const std::string address = fmt::format("{}:{}", endpoint.address().to_string(), *bound);
    checks->lock.set_port(*bound);

    const auto exporter = app->exporter;
    exporter->configure(*export_config);
    if (export_config->enabled)
        log::info(fmt::format("OpenTelemetry export to {} ({})", export_config->endpoint,
                              export_config->protocol == exporting::Protocol::Json ? "http/json" : "http/protobuf"));
    auto core = std::make_shared<net::ServerCore>(app,
                                                  Router(route_table(), serve_index, stream_route_table()),
                                                  OriginPolicy::from_environment(*bound, *env));

    const HookModeChoice hooks = resolve_hook_mode(options.hooks, *env);
    if (options.hooks == HookMode::Auto)
        log::info(fmt::format("Hooks in {} mode: {}", to_string(hooks.mode), hooks.reason));
    setup_hooks(*env, *bound, hooks.mode);

    const std::string rule(40, '=');
    say(rule);
    say("  Tavri Dashboard");
    say(fmt::format("  http://{}", address));
    say(rule);
    say("  Press Ctrl+C to stop");
    say("");
    log::info(fmt::format("Tavri server started on http://{}", address));

    auto work = asio::make_work_guard(ioc);
    asio::thread_pool saver(1);  // disk writes, off the request threads
    auto listener = std::make_shared<net::Listener>(ioc, std::move(acceptor), core);
    listener->start();

    // A save of what changed, run on the saver's thread; it is not reported
    // (the next one retries), a failure is logged as `what` failed.
    auto save_changed = [&](const char* what) {
        try {
            const SaveResult saved = save_sessions(*store, sessions_folder, app->journal.get());
            core->app->storage->after_save(saved.written, saved.failed);
        } catch (const std::exception& e) {
            log::warn(fmt::format("{} failed: {}", what, e.what()));
        }
    };
    // Periodic save: first one 30 s after start. A save still running when
    // the next is due is not doubled up.
    std::atomic<bool> save_queued{false};
    asio::steady_timer save_timer(asio::make_strand(ioc));  // re-armed and cancelled on its own strand
    std::function<void()> arm_save = [&] {
        save_timer.expires_after(kSaveInterval);
        save_timer.async_wait([&](boost::system::error_code e) {
            if (e) return;
            if (!save_queued.exchange(true))
                asio::post(saver, [&] {
                    save_changed("periodic save");
                    save_queued = false;
                });
            arm_save();
        });
    };
    asio::post(save_timer.get_executor(), [&] { arm_save(); });

    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { run_io(ioc); });

    // Requests are answered from here on.
    std::optional<std::string> ready_failure;
    if (!options.ready_file.empty()) {
        auto written = write_file_atomically(options.ready_file, ready_text(*bound, hooks));
        if (!written) {
            ready_failure = fmt::format("Could not write the ready file {}: {}", options.ready_file.string(),
                                        written.error().message);
            log::warn(*ready_failure);
        }
    }
    if (!ready_failure) {
        if (on_serving) on_serving(*bound);
        signals.wait_requested();
    }

    say("");
    say("Saving sessions before exit...");
    // Nothing may change the store during the final save, and descriptors
    // held by idle clients must be free for the session files: every
    // connection goes first.
    listener->stop();
    asio::post(save_timer.get_executor(), [&] { save_timer.cancel(); });
    core->connections.shut_down_all();
    // In a hurry, what is answered so far goes to disk before anything is
    // waited for (on the saver's thread, after a periodic save running).
    if (signals.hurried()) {
        std::promise<void> done;
        asio::post(saver, [&] {
            save_changed("save before exit");
            done.set_value();
        });
        done.get_future().wait();
    }
    // The connections' grace, cut short when a closing console arrives
    // meanwhile.
    const auto drain_start = std::chrono::steady_clock::now();
    while (!core->connections.wait_empty(100ms)) {
        const auto grace = signals.hurried() ? kHurriedGrace : kShutdownGrace;
        if (std::chrono::steady_clock::now() - drain_start >= grace) {
            log::warn(fmt::format("{} connections still open after {} s; closing them", core->connections.size(),
                                  std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
            break;
        }
    }
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    saver.join();
    // No hook arrives any more: what waits for export goes out now.
    exporter->flush_and_stop(signals.hurried() ? kHurriedGrace : kExportFlushBudget);

    // Only sessions changed since their last save are written; a session
    // whose write fails stays unsaved and is counted here.
    if (!options.ready_file.empty() && !ready_failure) {
        std::error_code ignored;
        std::filesystem::remove(options.ready_file, ignored);
    }

    SaveResult saved;
    try {
        saved = save_sessions(*store, sessions_folder, app->journal.get());
    } catch (const std::exception& e) {
        log::warn(fmt::format("final save failed: {}", e.what()));
        saved.failed = store->unsaved_ids().size();
    }
    if (app->journal) app->journal->close();
    if (saved.failed > 0) {
        std::string message = fmt::format("Could not save {} of {} sessions to {}", saved.failed,
                                          saved.written + saved.failed, sessions_folder.string());
        log::warn(message);
        return make_err(message);
    }
    if (ready_failure) return make_err(*ready_failure);
    say("Shutdown complete.");
    return Unit{};
}

}  // namespace

Result<Unit, std::string> run_server(const ServeOptions& options) {
    StopSignals signals;
    return serve_until(options, signals, Operator{}, nullptr);
}

Result<Unit, std::string> run_server(std::uint16_t port, HookMode hooks, RemediationMode remediation) {
    ServeOptions options;
    options.port = port;
    options.hooks = hooks;
    options.remediation = remediation;
    return run_server(options);
}

// ---- the background server ----

struct BackgroundServer::State {
    StopSource stop;
    std::mutex mu;
    std::condition_variable cv;
    bool serving = false, finished = false;
    std::uint16_t port = 0;
    Result<Unit, std::string> outcome = Unit{};
    std::mutex stop_mu;  // one stop() at a time
    std::thread thread;
};

BackgroundServer::BackgroundServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<BackgroundServer>, std::string> BackgroundServer::start(const ServeOptions& options) {
    auto state = std::make_shared<State>();
    state->thread = std::thread([state, options] {
        // The process's stop signals go to its other threads, never to the
        // server's (which inherit this mask).
        const platform::BlockStopSignals blocked;
        Result<Unit, std::string> outcome = Unit{};
        try {
            outcome = serve_until(options, state->stop, Operator{false}, [&](std::uint16_t port) {
                std::lock_guard lock(state->mu);
                state->serving = true;
                state->port = port;
                state->cv.notify_all();
            });
        } catch (const std::exception& e) {
            outcome = make_err(std::string("server failed: ") + e.what());
        }
        std::lock_guard lock(state->mu);
        state->outcome = std::move(outcome);
        state->finished = true;
        state->cv.notify_all();
    });
    bool serving = false;
    {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->serving || state->finished; });
        serving = state->serving;
    }
    if (!serving) {
        state->thread.join();
        if (!state->outcome) return make_err(state->outcome.error());
        return make_err(std::string("the server stopped before it served"));
    }
    return std::unique_ptr<BackgroundServer>(new BackgroundServer(std::move(state)));
}

BackgroundServer::~BackgroundServer() { (void)stop(); }

std::uint16_t BackgroundServer::port() const {
    std::lock_guard lock(state_->mu);
    return state_->port;
}

Result<Unit, std::string> BackgroundServer::stop() {
    std::lock_guard stopping(state_->stop_mu);
    state_->stop.request();
    if (state_->thread.joinable()) state_->thread.join();
    std::lock_guard lock(state_->mu);
    return state_->outcome;
}

}  // namespace tavri::server
