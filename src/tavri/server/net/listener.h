// The accept loop: one plain HTTP connection per accepted socket, each on
// its own strand.
//
// Accept failures (descriptors exhausted and the like) do not stop it: the
// oldest idle keep-alive connection is closed to make room, the loop backs
// off (up to a second while nothing can be freed) and logs a burst of
// failures once (then at most every ten seconds, with the count) rather than
// once per attempt. When more than kMaxIdleConnections
// connections sit idle, the oldest idle ones are closed so new clients are
// served.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tavri/server/net/server_core.h"

namespace tavri::server::net {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<ServerCore> core);

    void start();
    // Stops accepting; the listening socket is closed on the listener's
    // strand. Thread-safe.
    void stop();

private:
    void accept();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<ServerCore> core_;
    std::uint64_t failures_ = 0, failures_logged_ = 0;
    std::chrono::steady_clock::time_point last_log_{};
    std::chrono::milliseconds backoff_{0};
};

}  // namespace tavri::server::net
