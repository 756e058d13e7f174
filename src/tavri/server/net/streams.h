// The long-lived connections a plain HTTP connection can turn into.
// Included only by the socket-side files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tavri/server/net/server_core.h"

namespace tavri::server::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Completes the WebSocket handshake of `req` and serves live events
// (websocket_session.cpp).
void start_websocket_session(boost::beast::tcp_stream stream,
                             boost::beast::http::request<boost::beast::http::string_body> req, LiveTickets tickets,
                             std::shared_ptr<ServerCore> core);

// Answers 200 text/event-stream and sends the source's texts until it
// closes, the client goes or the server stops (sse_stream.cpp); the
// tickets are given back when the stream ends.
void start_sse_stream(boost::beast::tcp_stream stream, std::shared_ptr<StreamSource> source, LiveTickets tickets,
                      unsigned version, Headers extra_headers, std::shared_ptr<ServerCore> core);

// Gives a live connection's socket the small send buffer of live_limits.h,
// so a client that does not read stops costing writes within a few dozen
// kilobytes instead of megabytes.
inline void set_small_send_buffer(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::send_buffer_size(kLiveSendBufferBytes), ignored);
}

// Drops a live client that stopped reading while its channel overtook it
// (live_limits.h). The connection calls progressed() whenever the kernel
// took a piece of a write and watch() when a write starts; while the write
// is under way the watch looks every kStallCheckInterval, and when nothing
// went out for kStalledWriteGrace and the connection's receiver is lapped,
// it calls the connection's drop_stalled(). A member of the connection,
// used on its strand; the connection provides writing() (a write is under
// way and it is open), lapped() and drop_stalled().
class StallWatch {
public:
    explicit StallWatch(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    void progressed() { last_progress_ = std::chrono::steady_clock::now(); }

    template <class Conn>
    void watch(std::weak_ptr<Conn> conn) {
        if (armed_) return;
        armed_ = true;
        timer_.expires_after(kStallCheckInterval);
        // `this` lives inside the connection, which the lock keeps alive.
        timer_.async_wait([this, conn](boost::system::error_code ec) {
            auto self = conn.lock();
            if (!self) return;
            armed_ = false;
            if (ec || !self->writing()) return;
            if (std::chrono::steady_clock::now() - last_progress_ >= kStalledWriteGrace && self->lapped())
                return self->drop_stalled();
            watch(std::move(conn));
        });
    }
    void cancel() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point last_progress_{};
    bool armed_ = false;
};

}  // namespace tavri::server::net
