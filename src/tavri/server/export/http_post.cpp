#include "tavri/server/export/http_post.h"

#include <cctype>
#include <charconv>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tavri/version.h"

namespace tavri::server::exporting {

namespace asio = boost::asio;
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

namespace {

// One exchange on a private io_context; everything finishes or is cancelled
// by the deadline.
struct Exchange {
    asio::io_context ioc;
    tcp::resolver resolver{ioc};
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response_parser<http::string_body> parser;
    HttpAnswer answer;
    bool done = false;

    void fail(std::string_view step, const beast::error_code& ec) {
        if (done) return;
        answer.error = ec == beast::error::timeout || ec == asio::error::operation_aborted
                           ? fmt::format("{} timed out", step)
                           : fmt::format("{} failed: {}", step, ec.message());
        done = true;
    }
};

}  // namespace

HttpAnswer http_post(const Endpoint& endpoint, const std::string& path, const HeaderList& headers, std::string body,
                     std::chrono::milliseconds timeout) {
    auto x = std::make_unique<Exchange>();
    x->request.method(http::verb::post);
    x->request.target(path.empty() ? "/" : path);
    x->request.version(11);
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    x->request.set(http::field::host,
                   fmt::format("{}{}{}:{}", v6 ? "[" : "", endpoint.host, v6 ? "]" : "", endpoint.port));
    x->request.set(http::field::user_agent, fmt::format("tavri/{}", kTavriVersion));
    x->request.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) x->request.set(name, value);
    x->request.body() = std::move(body);
    x->request.prepare_payload();
    x->parser.body_limit(kMaxAnswerBody);

    Exchange* e = x.get();
    e->stream.expires_after(timeout);
    e->resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), [e](beast::error_code ec,
                                                                                 tcp::resolver::results_type rs) {
        if (ec) return e->fail("name lookup", ec);
        e->stream.async_connect(rs, [e](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return e->fail("connect", ec);
            http::async_write(e->stream, e->request, [e](beast::error_code ec, std::size_t) {
                if (ec) return e->fail("send", ec);
                http::async_read(e->stream, e->buffer, e->parser, [e](beast::error_code ec, std::size_t) {
                    if (ec) return e->fail("reading the answer", ec);
                    auto& res = e->parser.get();
                    e->answer.status = res.result_int();
                    e->answer.body = std::move(res.body());
                    if (auto it = res.find(http::field::retry_after); it != res.end()) {
                        unsigned secs = 0;
                        std::string_view v = it->value();
                        auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), secs);
                        if (err == std::errc() && p == v.data() + v.size())
                            e->answer.retry_after = std::chrono::seconds(secs);
                    }
                    beast::error_code ignored;
                    e->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                    e->done = true;
                });
            });
        });
    });
    // The stream's deadline ends connect, send and read; name lookup has
    // none of its own, so the context stops at the deadline and everything
    // still pending is cancelled and drained.
    e->ioc.run_for(timeout + std::chrono::milliseconds(50));
    if (!e->done) {
        e->resolver.cancel();
        beast::error_code ignored;
        e->stream.socket().close(ignored);
        e->ioc.restart();
        e->ioc.run();
        if (!e->done || e->answer.error.empty()) e->answer.error = "the endpoint did not answer in time";
        e->answer.status = 0;
    }
    return std::move(e->answer);
}

}  // namespace tavri::server::exporting
