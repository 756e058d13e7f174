// The long-lived connections a plain HTTP connection can turn into.
// Included only by the socket-side files.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Answers 200 text/event-stream and sends the receiver's events until the
// channel closes, the client goes or the server stops (sse_stream.cpp).
void start_sse_stream(boost::beast::tcp_stream stream, LiveChannel::Receiver receiver, LiveTickets tickets,
                      unsigned version, Headers extra_headers, std::shared_ptr<ServerCore> core);

// Gives a live connection's socket the small send buffer of live_limits.h,
// so a client that does not read stops costing writes within a few dozen
// kilobytes instead of megabytes.
inline void set_small_send_buffer(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::send_buffer_size(kLiveSendBufferBytes), ignored);
}

}  // namespace tavri::server::net
