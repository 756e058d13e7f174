/*
 * Accepts connections in a loop on the acceptor's executor, giving each socket a new strand from
 * the io_context and handing it to start_http_session before accepting again. Every pending
 * operation holds the listener alive through shared_from_this. stop closes the acceptor and
 * cancels retry_ on that executor, so on_accept sees operation_aborted or a closed acceptor and
 * the loop ends.
 */
#include "tavri/server/net/listener.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/net/http_session.h"

namespace tavri::server::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kFailureLogInterval = 10s;

Listener::Listener(asio::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<ServerCore> core)
    : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), core_(std::move(core)) {}

void Listener::start() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor_.close(ec);
        self->retry_.cancel();
    });
}

void Listener::accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
        self->on_accept(ec, std::move(s));
    });
}

void Listener::on_accept(boost::system::error_code ec, tcp::socket socket) {
    // After stop, return without re-arming, which ends the loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        // One line per burst: a run of failures is logged when it starts and
        // then at most every kFailureLogInterval with its count.
        ++failures_;
        const auto now = std::chrono::steady_clock::now();
        if (failures_logged_ == 0 || now - last_log_ >= kFailureLogInterval) {
            if (failures_logged_ == 0)
                log::warn(fmt::format("accept failed: {}; closing idle connections and retrying", ec.message()));
            else
                log::warn(fmt::format("accept failed {} more times: {}", failures_ - failures_logged_, ec.message()));
            failures_logged_ = failures_;
            last_log_ = now;
        }
        // Freeing a descriptor lets the next attempt succeed at once; with
        // nothing to free, wait longer each time.
        if (core_->connections.close_oldest_idle())
            backoff_ = 10ms;
        else
            backoff_ = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(backoff_ * 2, 50ms), 1000ms);
        // Example: after a success, a failure that frees nothing waits 50 ms (max(0×2, 50)), then
        // 100, 200, 400, 800, then 1000 ms; a freed connection sets 10 ms, so the next unfreed
        // failure waits 50 ms.
        retry_.expires_after(backoff_);
        retry_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (!e) self->accept();
        });
        return;
    }
    backoff_ = 0ms;
    // Closes the oldest idle connections until fewer than kMaxIdleConnections remain or none can
    // be closed.
    while (core_->connections.idle_count() >= kMaxIdleConnections && core_->connections.close_oldest_idle()) {
    }
    start_http_session(std::move(socket), core_);
    accept();
}

}  // namespace tavri::server::net
