// WebSocket connections following one session's live events.
//
// Reading and writing run independently on the connection's strand. Only
// one message is being written at a time; the next live event is taken
// from the session's channel when the previous write has finished, so a
// client that reads slowly only falls behind in the channel and never makes
// the server buffer more than one message for it. The bounds of
// live_limits.h apply: a small send buffer, a place among the session's
// subscribers, and a client the channel overtook is told how far and
// dropped.
#include <algorithm>
#include <deque>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/core/uuid.h"
#include "tavri/server/app/live.h"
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
    WebSocketSession(beast::tcp_stream stream, LiveTickets tickets, std::shared_ptr<ServerCore> core)
        : ws_(std::move(stream)), stall_(ws_.get_executor()), tickets_(std::move(tickets)), core_(std::move(core)) {}
    ~WebSocketSession() override {
        if (id_ != 0) core_->connections.remove(id_);
    }

    void start(http::request<http::string_body> req) {
        id_ = core_->connections.add(shared_from_this());
        if (id_ == 0) return hard_close();
        set_small_send_buffer(beast::get_lowest_layer(ws_).socket());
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

    // For the stall watch (streams.h).
    bool writing() const { return writing_ && !closed_; }
    bool lapped() const { return receiver_.lapped(); }
    void drop_stalled() { hard_close(); }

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
        bool found = false;
        auto rx = live::subscribe(*core_->app->sessions, id, &found);
        if (found && !(tickets_.follow = core_->app->live_limits->follow(id))) {
            reply(live::too_many_subscribers_message());
            return finish();
        }
        reply(live::subscribed_message(id));
        receiver_ = std::move(rx);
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
        live::Next next = live::next_message(receiver_);
        if (next.kind == live::Next::Send) return send(std::move(next.text));
        if (next.kind == live::Next::Lagged) {
            // Its last message: the connection closes once it is out.
            closing_ = true;
            return send(std::move(next.text));
        }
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

    // A message goes out in frames of at most kLiveWriteChunk bytes, so the
    // stall watch sees a client that reads a large message slowly still
    // making progress.
    void send(std::string text) {
        writing_ = true;
        out_ = std::move(text);
        out_pos_ = 0;
        ws_.text(true);
        write_part();
    }
    void write_part() {
        stall_.progressed();
        stall_.watch(weak_from_this());
        const std::size_t n = std::min(kLiveWriteChunk, out_.size() - out_pos_);
        const bool fin = out_pos_ + n == out_.size();
        ws_.async_write_some(fin, asio::buffer(out_.data() + out_pos_, n),
                             [self = shared_from_this(), n, fin](beast::error_code ec, std::size_t) {
                                 if (ec) {
                                     self->writing_ = false;
                                     return self->hard_close();
                                 }
                                 self->out_pos_ += n;
                                 if (!fin) return self->write_part();
                                 self->writing_ = false;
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
        stall_.cancel();
        receiver_ = LiveChannel::Receiver();
        tickets_ = LiveTickets{};
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    websocket::stream<beast::tcp_stream> ws_;
    StallWatch stall_;
    LiveTickets tickets_;
    std::shared_ptr<ServerCore> core_;
    beast::flat_buffer in_;
    std::deque<std::string> replies_;
    std::string out_;
    std::string session_id_;
    LiveChannel::Receiver receiver_;
    std::uint64_t id_ = 0;
    std::size_t out_pos_ = 0;
    bool accepted_ = false, subscribed_ = false, reading_ = false, writing_ = false, waiting_ = false;
    bool closing_ = false, closed_ = false;
};

}  // namespace

void start_websocket_session(beast::tcp_stream stream, http::request<http::string_body> req, LiveTickets tickets,
                             std::shared_ptr<ServerCore> core) {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(tickets), std::move(core))->start(std::move(req));
}

}  // namespace tavri::server::net
