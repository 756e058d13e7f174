// WebSocket connections following one session's live events.
//
// Reading and writing run independently on the connection's strand. Only
// one message is being written at a time; the next live event is taken
// from the session's channel when the previous write has finished, so a
// client that reads slowly only falls behind in the channel (and is told
// how far) and never makes the server buffer more than one message for it.
#include <deque>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/core/uuid.h"
#include "tavri/server/live.h"
#include "tavri/server/net/streams.h"

namespace tavri::server::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr std::size_t kMaxClientMessage = 64 * 1024;
constexpr std::size_t kMaxQueuedReplies = 16;  // replies waiting to be written before reading pauses

class WebSocketSession : public Connection, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(beast::tcp_stream stream, std::shared_ptr<ServerCore> core)
        : ws_(std::move(stream)), core_(std::move(core)) {}
    ~WebSocketSession() override {
        if (id_ != 0) core_->connections.remove(id_);
    }

    void start(http::request<http::string_body> req) {
        id_ = core_->connections.add(shared_from_this());
        if (id_ == 0) return hard_close();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = 30s;
        t.idle_timeout = 120s;  // pings keep a live client; a vanished one is closed
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "tavri"); }));
        ws_.read_message_max(kMaxClientMessage);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->hard_close();
            self->accepted_ = true;
            self->read();
        });
    }

    void shut_down() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->hard_close(); });
    }
    void close_if_idle() override {}

private:
    void read() {
        if (closed_ || reading_) return;
        if (replies_.size() >= kMaxQueuedReplies) return;  // resumed once the replies are written
        reading_ = true;
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) return self->hard_close();
            self->on_message();
            self->read();
        });
    }

    void on_message() {
        std::string text = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        if (!ws_.got_text()) return;
        live::Command cmd = live::parse_command(text, subscribed_);
        switch (cmd.kind) {
            case live::CommandKind::Ignore: return;
            case live::CommandKind::Invalid: return reply(live::error_message());
            case live::CommandKind::Subscribe: return subscribe(cmd.session_id);
            case live::CommandKind::Pause:
            case live::CommandKind::Resume: return offer(cmd.kind == live::CommandKind::Pause);
            case live::CommandKind::Unsubscribe: return finish();
        }
    }

    void subscribe(const std::string& id) {
        subscribed_ = true;
        session_id_ = id;
        reply(live::subscribed_message(id));
        bool found = false;
        receiver_ = live::subscribe(*core_->app->sessions, id, &found);
        // An unknown id ends the connection once the answer is out.
        if (!found) return finish();
        pump();
    }

    void offer(bool pause) {
        // Offered without waiting and without changing the record.
        if (auto queue = core_->app->sessions->intervention_queue(session_id_); queue && *queue) {
            if (pause)
                (void)(*queue)->try_send(iv::Pause{"WebSocket pause", Uuid::v4()});
            else
                (void)(*queue)->try_send(iv::Resume{});
        }
    }

    void reply(std::string text) {
        replies_.push_back(std::move(text));
        pump();
    }

    // Writes the next reply or live message when no write is under way.
    void pump() {
        if (closed_ || writing_ || !accepted_) return;
        if (!replies_.empty()) {
            std::string text = std::move(replies_.front());
            replies_.pop_front();
            return send(std::move(text));
        }
        if (closing_) return graceful_close();
        if (!subscribed_ || !receiver_.valid()) return;
        live::Next next = live::next_socket_message(receiver_);
        if (next.kind == live::Next::Send) return send(std::move(next.text));
        if (next.kind == live::Next::Closed) return finish();
        if (waiting_) return;
        waiting_ = true;
        std::weak_ptr<WebSocketSession> weak = weak_from_this();
        auto ex = ws_.get_executor();
        receiver_.notify_when_ready([weak, ex] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) {
                    self->waiting_ = false;
                    self->pump();
                }
            });
        });
    }

    void send(std::string text) {
        writing_ = true;
        out_ = std::move(text);
        ws_.text(true);
        ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->hard_close();
            self->pump();
            self->read();
        });
    }

    // Ends the connection after the replies already queued.
    void finish() {
        closing_ = true;
        pump();
    }
    void graceful_close() {
        if (closed_) return;
        closed_ = true;
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
            self->hard_close();
        });
    }
    void hard_close() {
        closed_ = true;
        receiver_ = LiveChannel::Receiver();
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<ServerCore> core_;
    beast::flat_buffer in_;
    std::deque<std::string> replies_;
    std::string out_;
    std::string session_id_;
    LiveChannel::Receiver receiver_;
    std::uint64_t id_ = 0;
    bool accepted_ = false, subscribed_ = false, reading_ = false, writing_ = false, waiting_ = false;
    bool closing_ = false, closed_ = false;
};

}  // namespace

void start_websocket_session(beast::tcp_stream stream, http::request<http::string_body> req,
                             std::shared_ptr<ServerCore> core) {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(core))->start(std::move(req));
}

}  // namespace tavri::server::net
