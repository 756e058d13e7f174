/*
 * Parses and checks OTLP/HTTP endpoint addresses, and sends POST requests over plain HTTP/1.1 with
 * Boost.Beast. HttpClient::post builds the request and reuses the open connection when it goes to
 * the same host and port. Otherwise it connects, resolving names only when the host is not a
 * numeric address, then runs one exchange. If the peer dropped a kept-alive connection while idle,
 * post reconnects and sends the request once more. Each step drives a private io_context on the
 * calling thread until its completion flag is set or the one deadline passes. http_post uses a
 * throwaway client that closes after one request.
 */
#include "tavri/server/export/http_post.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tavri/version.h"

namespace tavri::server::exporting {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Endpoint::url() const {
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}{}", v6 ? "[" : "", host, v6 ? "]" : "", port, base_path);
}

std::string Endpoint::signal_path(std::string_view signal) const {
    return fmt::format("{}/v1/{}", base_path, signal);
}

Result<Endpoint, std::string> parse_endpoint(std::string_view url) {
    auto starts_with_ci = [](std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
        return true;
    };
    if (url.empty()) return make_err(std::string("no endpoint given"));
    if (starts_with_ci(url, "https://"))
        return make_err(std::string(
            "https endpoints are not supported: send to a collector over http (on this machine or a trusted "
            "network) and let it forward over TLS"));
    if (!starts_with_ci(url, "http://"))
        return make_err(std::string("the endpoint must start with http://"));
    std::string_view rest = url.substr(7);
    for (char c : rest)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return make_err(std::string("the endpoint contains blanks or control characters"));
    // The authority ends at the first /, ? or #. A ? or # that comes first leaves a path not
    // starting with / and is refused below.
    const std::size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!path.empty() && path.front() != '/')
        return make_err(std::string("the endpoint may not carry a query or fragment"));
    if (path.find_first_of("?#") != std::string_view::npos)
        return make_err(std::string("the endpoint may not carry a query or fragment"));
    if (authority.find('@') != std::string_view::npos)
        return make_err(std::string("the endpoint may not carry a user or password: send credentials in a header"));

    Endpoint ep;
    std::string_view port_text;
    // A bracketed host is IPv6, and only text after the closing bracket can hold a port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return make_err(std::string("unclosed [ in the endpoint's host"));
        ep.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return make_err(std::string("unexpected text after the endpoint's host"));
            port_text = after.substr(1);
        }
    } else {
        // The last colon splits off the port.
        const std::size_t colon = authority.rfind(':');
        ep.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (ep.host.empty()) return make_err(std::string("the endpoint names no host"));
    const bool bracketed = !authority.empty() && authority.front() == '[';
    for (char c : ep.host) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
                        (bracketed && (c == ':' || c == '%'));
        if (!ok) return make_err(std::string("the endpoint's host is not valid"));
    }
    // Without port text the Endpoint default of 80 stays.
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return make_err(fmt::format("the endpoint's port is not a number from 1 to 65535"));
        ep.port = static_cast<std::uint16_t>(value);
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    ep.base_path = std::string(path);
    return ep;
}

// ---------------------------------------------------------------- client

struct HttpClient::Impl {
    asio::io_context ioc;
    std::optional<beast::tcp_stream> stream;
    std::string peer;  // "host:port" the open stream is connected to
    beast::flat_buffer buffer;

    // Returns to the unconnected state. Errors are ignored because the socket may already be dead.
    // Clearing peer stops post from reusing the stream, and clearing buffer drops bytes read ahead
    // on the old connection.
    void close() {
        if (stream) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->socket().close(ignored);
        }
        stream.reset();
        peer.clear();
        buffer.clear();
    }

    // Runs the context until `done` or the deadline; whatever is still
    // pending then is cancelled and drained.
    void run_until(const bool& done, Clock::time_point deadline, tcp::resolver* resolver) {
        // restart is needed because the context is left stopped once it runs out of work.
        ioc.restart();
        while (!done && Clock::now() < deadline) {
            // Zero handlers run with the context stopped means nothing is pending, so waiting
            // longer cannot set done.
            if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
        }
        // The completion handlers capture the caller's locals by reference. So pending work is
        // cancelled, or its socket closed, and run() drains it before returning. Those handlers
        // then finish with errors inside this frame, not after it is gone.
        if (!done) {
            if (resolver) resolver->cancel();
            if (stream) {
                beast::error_code ignored;
                stream->socket().close(ignored);
            }
            ioc.restart();
            ioc.run();
        }
    }

    // Connects to the endpoint (numeric addresses without a name lookup).
    std::string connect(const Endpoint& ep, Clock::time_point deadline) {
        close();
        stream.emplace(ioc);
        // The tcp_stream timer ends connect, write and read at the one deadline, and they complete
        // with beast::error::timeout.
        stream->expires_at(deadline);
        bool done = false;
        std::string error;
        beast::error_code parse_ec;
        // A parse failure only means the host is a name to look up.
        const auto address = asio::ip::make_address(ep.host, parse_ec);
        if (!parse_ec) {
            stream->async_connect(tcp::endpoint(address, ep.port), [&](beast::error_code ec) {
                if (ec) error = step_error("connect", ec);
                done = true;
            });
            run_until(done, deadline, nullptr);
        } else {
            tcp::resolver resolver(ioc);
            resolver.async_resolve(ep.host, std::to_string(ep.port),
                                   [&](beast::error_code ec, tcp::resolver::results_type rs) {
                                       if (ec) {
                                           error = step_error("name lookup", ec);
                                           done = true;
                                           return;
                                       }
                                       stream->async_connect(rs, [&](beast::error_code ec2, const tcp::endpoint&) {
                                           if (ec2) error = step_error("connect", ec2);
                                           done = true;
                                       });
                                   });
            run_until(done, deadline, &resolver);
        }
        // This covers a deadline reached with no handler having reported.
        if (!done && error.empty()) error = "connect timed out";
        if (!error.empty()) {
            close();
            return error;
        }
        // peer is set only after success; post compares it to decide on reuse.
        peer = ep.host + ":" + std::to_string(ep.port);
        return {};
    }

    // operation_aborted is what the cancellation in run_until produces, so both it and timeout
    // read as "<step> timed out", e.g. "connect timed out".
    static std::string step_error(std::string_view step, const beast::error_code& ec) {
        return ec == beast::error::timeout || ec == asio::error::operation_aborted
                   ? fmt::format("{} timed out", step)
                   : fmt::format("{} failed: {}", step, ec.message());
    }

    // One request on the open stream. `reused` tells a stale keep-alive
    // connection (closed by the peer before answering) from a real failure.
    HttpAnswer exchange(http::request<http::string_body>& req, Clock::time_point deadline, bool& stale) {
        HttpAnswer answer;
        http::response_parser<http::string_body> parser;
        // A larger answer body makes the read fail, so body never exceeds kMaxAnswerBody.
        parser.body_limit(kMaxAnswerBody);
        bool done = false;
        bool wrote = false;
        stream->expires_at(deadline);
        http::async_write(*stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                // A broken pipe or reset while writing means the peer had already closed, so post
                // may retry on a new connection.
                stale = ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
                answer.error = step_error("send", ec);
                done = true;
                return;
            }
            wrote = true;
            http::async_read(*stream, buffer, parser, [&](beast::error_code ec2, std::size_t) {
                if (ec2) {
                    // End of stream or reset while reading means the peer closed before answering.
                    stale = ec2 == http::error::end_of_stream || ec2 == asio::error::connection_reset ||
                            ec2 == asio::error::eof;
                    answer.error = step_error("reading the answer", ec2);
                } else {
                    auto& res = parser.get();
                    answer.status = res.result_int();
                    answer.body = std::move(res.body());
                    // Only delta-seconds are taken: "120" gives 120 s. An HTTP-date or other text
                    // leaves retry_after empty.
                    if (auto it = res.find(http::field::retry_after); it != res.end()) {
                        unsigned secs = 0;
                        std::string_view v = it->value();
                        auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), secs);
                        if (err == std::errc() && p == v.data() + v.size())
                            answer.retry_after = std::chrono::seconds(secs);
                    }
                    // If the receiver will close, post closes its side after this answer.
                    if (!res.keep_alive()) close_after = true;
                }
                done = true;
            });
        });
        run_until(done, deadline, nullptr);
        // wrote tells a stalled send from a peer that took the request but did not answer.
        if (!done) answer.error = wrote ? "the endpoint did not answer in time" : "send timed out";
        // With no status the connection's state is unknown, so it is never reused.
        if (answer.status == 0) close();
        return answer;
    }

    bool close_after = false;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() { impl_->close(); }

HttpAnswer HttpClient::post(const Endpoint& endpoint, const std::string& path, const HeaderList& headers,
                            std::string body, std::chrono::milliseconds timeout, bool keep_alive) {
    const auto deadline = Clock::now() + timeout;
    http::request<http::string_body> req;
    req.method(http::verb::post);
    req.target(path.empty() ? "/" : path);
    req.version(11);
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    // The Host header brackets IPv6 hosts, as url() does.
    req.set(http::field::host, fmt::format("{}{}{}:{}", v6 ? "[" : "", endpoint.host, v6 ? "]" : "", endpoint.port));
    req.set(http::field::user_agent, fmt::format("tavri/{}", kTavriVersion));
    req.keep_alive(keep_alive);
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    // prepare_payload sets Content-Length from the body.
    req.prepare_payload();

    Impl& c = *impl_;
    const std::string peer = endpoint.host + ":" + std::to_string(endpoint.port);
    // Reuse needs an open stream to the same "host:port"; anything else reconnects.
    const bool reusing = c.stream && c.peer == peer;
    if (!reusing) {
        if (std::string error = c.connect(endpoint, deadline); !error.empty()) {
            HttpAnswer failed;
            failed.error = std::move(error);
            return failed;
        }
    }
    c.close_after = false;
    bool stale = false;
    HttpAnswer answer = c.exchange(req, deadline, stale);
    // The retry happens only on a reused connection whose failure looks stale, with time left
    // before the same deadline. A new connection that fails is reported as is. req still holds its
    // body, because exchange takes it by reference.
    if (answer.status == 0 && reusing && stale && Clock::now() < deadline) {
        // The peer closed the idle connection: once more on a new one.
        if (std::string error = c.connect(endpoint, deadline); !error.empty()) {
            answer.error = std::move(error);
            return answer;
        }
        stale = false;
        answer = c.exchange(req, deadline, stale);
    }
    // Closing here keeps a closed-by-receiver or one-shot connection from being reused.
    if (!keep_alive || c.close_after) c.close();
    return answer;
}

// A client of its own with keep_alive false, so the connection closes after the answer.
HttpAnswer http_post(const Endpoint& endpoint, const std::string& path, const HeaderList& headers, std::string body,
                     std::chrono::milliseconds timeout) {
    HttpClient client;
    return client.post(endpoint, path, headers, std::move(body), timeout, false);
}

}  // namespace tavri::server::exporting
