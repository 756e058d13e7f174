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
// with an error.
#include "tavri/server/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/hooks.h"
#include "tavri/server/net/listener.h"
#include "tavri/server/net/server_core.h"
#include "tavri/core/home.h"
#include "tavri/server/origin_policy.h"
#include "tavri/server/start_checks.h"
#include "tavri/server/store.h"

namespace tavri::server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kSaveInterval = 30s;
constexpr auto kShutdownGrace = 5s;

// Operator lines go to standard output, flushed at once: it may be a pipe.
void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Blocks the stop signals in the calling thread (and so in every thread it
// starts) and waits for them on a thread of its own. On destruction, stop
// signals that arrived meanwhile are consumed and the old mask restored, so
// none is delivered late.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        waiter_ = std::thread([this] { wait(); });
    }
    ~StopSignals() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        // Wakes the waiter (the signal is blocked, so it only ends its wait).
        pthread_kill(waiter_.native_handle(), SIGHUP);
        waiter_.join();
        sigset_t pending;
        while (sigpending(&pending) == 0 && any_of_ours(pending)) {
            int sig = 0;
            sigwait(&set_, &sig);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const {
        std::lock_guard lock(mu_);
        return requested_;
    }
    void wait_requested() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return requested_; });
    }

private:
    void wait() {
        while (true) {
            int sig = 0;
            if (sigwait(&set_, &sig) != 0) continue;
            std::lock_guard lock(mu_);
            if (done_) return;
            requested_ = true;
            cv_.notify_all();
        }
    }
    bool any_of_ours(const sigset_t& pending) const {
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            if (sigismember(&pending, s) == 1) return true;
        return false;
    }

    sigset_t set_{}, old_{};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool requested_ = false, done_ = false;
    std::thread waiter_;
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
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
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
Result<std::uint16_t, std::string> bind_first_free(tcp::acceptor& acceptor, std::uint16_t start) {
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

void say_interrupted() {
    say("");
    say("Start-up interrupted; the server was not started.");
}

}  // namespace

Result<Unit, std::string> run_server(std::uint16_t port, HookMode hooks, RemediationMode remediation) {
    StopSignals signals;

    auto checks = run_start_checks(home_dir(), say);
    if (!checks.ok()) return make_err(checks.error());

    auto store = new_store();
    if (std::size_t loaded = load_sessions(*store); loaded > 0)
        say(fmt::format("Loaded {} historical sessions", loaded));
    if (signals.requested()) {
        say_interrupted();
        return Unit{};
    }

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));
    tcp::acceptor acceptor(asio::make_strand(ioc));
    auto bound = bind_first_free(acceptor, port);
    if (!bound.ok()) return make_err(bound.error());
    if (signals.requested()) {
        say_interrupted();
        return Unit{};
    }
    boost::system::error_code ec;
    const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    const std::string address = fmt::format("{}:{}", endpoint.address().to_string(), *bound);
    checks->lock.set_port(*bound);

    SharedAppState app = make_app_state(store, checks->token.value);
    app->storage->set(sessions_dir(), checks->storage_problem);
    app->harness_config->write([&](HarnessConfigState& c) { c.remediation = remediation; });
    auto core = std::make_shared<net::ServerCore>(std::move(app),
                                                  Router(route_table(), serve_index, stream_route_table()),
                                                  OriginPolicy::from_environment(*bound));

    setup_hooks(*bound, hooks);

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
                    // The periodic save is not reported; the next one retries.
                    try {
                        const SaveResult saved = save_sessions(*store);
                        core->app->storage->after_save(saved.written, saved.failed);
                    } catch (const std::exception& e) {
                        log::warn(fmt::format("periodic save failed: {}", e.what()));
                    }
                    save_queued = false;
                });
            arm_save();
        });
    };
    asio::post(save_timer.get_executor(), [&] { arm_save(); });

    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { run_io(ioc); });

    signals.wait_requested();

    say("");
    say("Saving sessions before exit...");
    // Nothing may change the store during the final save, and descriptors
    // held by idle clients must be free for the session files: every
    // connection goes first.
    listener->stop();
    asio::post(save_timer.get_executor(), [&] { save_timer.cancel(); });
    core->connections.shut_down_all();
    if (!core->connections.wait_empty(kShutdownGrace))
        log::warn(fmt::format("{} connections still open after {} s; closing them", core->connections.size(),
                              kShutdownGrace.count()));
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    saver.join();

    // Only sessions changed since their last save are written; a session
    // whose write fails stays unsaved and is counted here.
    SaveResult saved;
    try {
        saved = save_sessions(*store);
    } catch (const std::exception& e) {
        log::warn(fmt::format("final save failed: {}", e.what()));
        saved.failed = store->unsaved_ids().size();
    }
    if (saved.failed > 0) {
        std::string message = fmt::format("Could not save {} of {} sessions to {}", saved.failed,
                                          saved.written + saved.failed, sessions_dir().string());
        log::warn(message);
        return make_err(message);
    }
    say("Shutdown complete.");
    return Unit{};
}

}  // namespace tavri::server
