// One plain HTTP connection: reads requests one after another (keep-alive),
// answers each through the router and hands the connection over to a
// WebSocket session or an event stream when a route asks for one.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "tavri/server/net/server_core.h"

namespace tavri::server::net {

// Starts serving an accepted socket (its executor should be a strand).
void start_http_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core);

}  // namespace tavri::server::net
