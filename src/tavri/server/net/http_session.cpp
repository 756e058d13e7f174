// Plain HTTP connections: request reading within the server's limits, the
// origin checks, the router, and the response writing.
#include "tavri/server/net/http_session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/app/live.h"
#include "tavri/server/net/request_parser.h"
#include "tavri/server/net/streams.h"

namespace tavri::server::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds the whole drain: the expiry is set once in drain() and not renewed for each read, so
// after ten seconds the pending read fails and the connection closes however steadily the client
// sends.
constexpr auto kDrainTimeout = 10s;
// Cap on bytes read and dropped while draining; once drained_ reaches it the connection closes
// even if the client keeps sending.
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;

// Each async handler captures shared_from_this, so the session lives while an operation is pending
// and is destroyed once none is, which also unregisters it.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<ServerCore> core)
        : stream_(std::move(socket)), core_(std::move(core)) {}
    // id_ stays 0 when the registry refused the connection, so there is nothing to remove.
    ~HttpSession() override {
        if (id_ != 0) core_->connections.remove(id_);
    }

    // Needs the object to be owned by a shared_ptr already (start_http_session uses make_shared);
    // a refused registration closes the socket and starts no read.
    void start() {
        id_ = core_->connections.add(shared_from_this());
        if (id_ == 0) return close();  // the server is stopping
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
    }

    // Posted so that stopping_ and idle_ are only touched on the stream's executor; a connection
    // in the middle of a request is not cut off, because read_request closes it before the next
    // one and handle turns keep-alive off.
    void shut_down() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->stopping_ = true;
            if (self->idle_) self->close();
        });
    }
    void close_if_idle() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) self->close();
        });
    }

private:
    // Keeps the local flag and the registry's view in step; the listener counts and closes idle
    // connections through the registry.
    void set_idle(bool idle) {
        idle_ = idle;
        core_->connections.set_idle(id_, idle);
    }

    // A fresh parser per request draws on the body budget shared with other connections; while
    // waiting for headers the connection counts as idle under kIdleTimeout, so a keep-alive client
    // between requests may be closed to make room.
    void read_request() {
        if (stopping_) return close();
        parser_.emplace(core_->body_budget, kMaxHeaderBytes, kMaxRequestBody);
        set_idle(true);
        stream_.expires_after(kIdleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
    }

    // Idle is cleared before the error check, so a failed header read no longer counts as idle
    // when it is closed.
    void on_header(beast::error_code ec, std::size_t) {
        set_idle(false);
        if (ec) return on_read_error(ec);
        if (parser_->expects_continue() && !parser_->is_done()) {
            // The client waits for this before sending its body.
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(kWriteTimeout);
            return asio::async_write(stream_, asio::buffer(kContinue),
                                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                                         if (e) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    // The body is read piece by piece, each with a short timeout, so a
    // client that stops sending halfway does not hold its buffer long.
    void read_body() {
        if (parser_->is_done()) return handle(parser_->release());
        stream_.expires_after(kBodyReadTimeout);
        http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->on_read_error(ec);
            self->read_body();
        });
    }

    // The parser's own rejection wins over the error code; these refusals drain because the body
    // may still be arriving, while a 400 closes right after the answer.
    void on_read_error(beast::error_code ec) {
        const auto& rejection = parser_->rejection();
        if (rejection.status != 0) return reject(rejection.status, rejection.reason, true);
        if (ec == http::error::body_limit) return reject(413, "request body exceeds 16 MiB", true);
        if (ec == http::error::header_limit) return reject(431, "request header too large", true);
        // A parse failure of a request that did arrive is answered; a closed,
        // reset or timed-out connection just ends.
        bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (parse_error) return reject(400, "malformed request", false);
        close();
    }

    // Splits the target at the first '?': "/a?b=1" gives path "/a" and query "b=1", and a target
    // with no '?' leaves the query empty. Header names are lower-cased and repeats joined in
    // arrival order, so "X-A: 1" then "x-a: 2" give "x-a" = "1, 2". The body is moved out, leaving
    // msg with headers only.
    static Request to_request(http::request<http::string_body>& msg) {
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        std::string_view target = req.target;
        std::size_t q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        for (const auto& field : msg) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            auto [it, fresh] = req.headers.emplace(name, std::string(field.value()));
            if (!fresh) it->second += ", " + std::string(field.value());
        }
        req.body = std::move(msg.body());
        return req;
    }

    // keep_alive and version are read before to_request empties the message; an exception from a
    // handler is logged and answered with 500.
    void handle(http::request<http::string_body> msg) {
        parser_.reset();  // gives the body's bytes back to the shared budget
        const bool keep_alive = msg.keep_alive() && !stopping_;
        const unsigned version = msg.version();
        Request req = to_request(msg);
        const bool head = req.method == "HEAD";

        StreamResult result;
        try {
            result = answer(req);
        } catch (const std::exception& e) {
            log::warn(fmt::format("request {} {} failed: {}", log::value(req.method), log::value(req.path),
                                  log::value(e.what())));
            result = Response::error(500, "internal error");
        }

        // The stream is handed over with its timeout cleared so this session's expiry cannot cut
        // the socket off; after the move nothing else is queued here, so this object is released.
        if (auto* upgrade = std::get_if<WebSocketUpgrade>(&result)) {
            if (beast::websocket::is_upgrade(msg)) {
                stream_.expires_never();
                start_websocket_session(std::move(stream_), std::move(msg), std::move(upgrade->tickets), core_);
                return;
            }
            result = Response::error(426, "this route needs a WebSocket upgrade request");
        }
        // CORS headers are worked out on a blank response and passed to the stream; a HEAD request
        // gets those headers plus no-cache and a zero length, and no stream is started.
        if (auto* es = std::get_if<EventStream>(&result)) {
            Response cors = Response::text(200, "", "");
            core_->policy.decorate(req, cors);
            if (!head) {
                stream_.expires_never();
                auto source = es->source ? std::move(es->source) : live::stream_source(std::move(es->receiver));
                start_sse_stream(std::move(stream_), std::move(source), std::move(es->tickets), version,
                                 std::move(cors.headers), core_);
                return;
            }
            Response res = Response::text(200, "text/event-stream", "");
            res.headers = std::move(cors.headers);
            res.headers.emplace_back("Cache-Control", "no-cache");
            return write(std::move(res), version, keep_alive, true, false);
        }
        Response res = std::move(std::get<Response>(result));
        core_->policy.decorate(req, res);
        write(std::move(res), version, keep_alive, head, false);
    }

    // Origin checks first: a refused request reaches no handler.
    StreamResult answer(Request& req) {
        if (auto refused = core_->policy.refuse(req)) return std::move(*refused);
        if (req.method == "OPTIONS" && req.header("access-control-request-method"))
            return core_->policy.preflight(req);
        if (!req.path.starts_with('/')) return Response::error(400, "invalid request target");
        return core_->router.route(*core_->app, req);
    }

    // Always written as HTTP/1.1 with keep-alive off, so the connection ends after the write or
    // the drain.
    void reject(unsigned status, std::string_view reason, bool drain) {
        write(Response::error(status, reason), 11, false, false, drain);
    }

    // The response is kept in response_ because async_write needs it alive until completion. For
    // HEAD the length of the would-be body is announced but no body is sent. After the write: an
    // error closes, drain goes on to drain(), otherwise the connection closes or reads its next
    // request.
    void write(Response res, unsigned version, bool keep_alive, bool head, bool drain) {
        auto out = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(res.status), version);
        out->set(http::field::server, "tavri");
        if (!res.content_type.empty()) out->set(http::field::content_type, res.content_type);
        for (auto& [name, value] : res.headers) out->insert(name, value);
        out->keep_alive(keep_alive);
        if (head) {
            out->content_length(res.body.size());
        } else {
            out->body() = std::move(res.body);
            out->prepare_payload();
        }
        response_ = out;
        stream_.expires_after(kWriteTimeout);
        http::async_write(stream_, *out,
                          [self = shared_from_this(), keep_alive, drain](beast::error_code ec, std::size_t) {
                              self->response_.reset();
                              if (ec) return self->close();
                              if (drain) return self->drain();
                              if (!keep_alive) return self->close();
                              self->read_request();
                          });
    }

    // After refusing a request whose body may still be arriving, read and
    // drop the rest for a while before closing, so the client sees the
    // answer instead of a connection reset.
    void drain() {
        // Resetting the parser returns its budget; shutting down the send side tells the client
        // the answer is complete, and bytes already buffered are dropped.
        parser_.reset();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        buffer_.consume(buffer_.size());
        stream_.expires_after(kDrainTimeout);
        drain_more();
    }
    // Reads into scratch_ 16 KiB at a time until an error (including the drain timeout or the
    // client closing), the byte cap or shutdown.
    void drain_more() {
        if (drained_ >= kMaxDrainBytes || stopping_) return close();
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->drained_ += n;
            self->drain_more();
        });
    }

    // Idle is cleared first so the registry stops counting the connection; shutdown errors are
    // ignored.
    void close() {
        if (idle_) set_idle(false);
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    // Kept across requests, so bytes read past one request feed the next parser.
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
    std::array<char, 16 * 1024> scratch_{};
    // Never reset: a drain happens only once, as the connection ends.
    std::size_t drained_ = 0;
    std::shared_ptr<ServerCore> core_;
    std::uint64_t id_ = 0;
    // True only while waiting for the headers of a request.
    bool idle_ = false;
    bool stopping_ = false;
};

}  // namespace

void start_http_session(tcp::socket socket, std::shared_ptr<ServerCore> core) {
    std::make_shared<HttpSession>(std::move(socket), std::move(core))->start();
}

}  // namespace tavri::server::net
