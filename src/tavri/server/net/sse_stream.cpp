// Server-sent-events streams: one session's live events, or any other
// source of event texts (the server-wide session feed).
//
// The response head goes out first (no length: the stream ends when the
// connection closes), then one "data:" event per live event, and a comment
// line after every 15 seconds without one so proxies and browsers keep the
// connection. As on the WebSocket, only one write is under way at a time
// and events are taken from the channel when it finishes, within the bounds
// of live_limits.h: a session's reader the channel overtook gets an event
// named "lagged" ({"event": "lagged", "skipped": n}) and the stream ends
// (the session feed instead tells it to read the list again); one that
// stopped reading altogether is closed.
#include <array>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "tavri/server/app/live.h"
#include "tavri/server/net/streams.h"

namespace tavri::server::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

constexpr auto kKeepAlive = 15s;

class SseStream : public Connection, public std::enable_shared_from_this<SseStream> {
public:
    SseStream(beast::tcp_stream stream, std::shared_ptr<StreamSource> src, LiveTickets tickets,
              std::shared_ptr<ServerCore> core)
        : stream_(std::move(stream)),
          timer_(stream_.get_executor()),
          stall_(stream_.get_executor()),
          src_(std::move(src)),
          tickets_(std::move(tickets)),
          core_(std::move(core)) {}
    ~SseStream() override {
        if (id_ != 0) core_->connections.remove(id_);
    }

    void start(unsigned version, const Headers& extra) {
        id_ = core_->connections.add(shared_from_this());
        if (id_ == 0) return close();
        set_small_send_buffer(stream_.socket());
        std::string head = fmt::format(
            "HTTP/1.{} 200 OK\r\nServer: tavri\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n",
            version >= 11 ? 1 : 0);
        for (const auto& [name, value] : extra) head += fmt::format("{}: {}\r\n", name, value);
        head += "\r\n";
        send(std::move(head));
        watch_client();
    }

    // For the stall watch (streams.h).
    bool writing() const { return writing_ && !closed_; }
    bool lapped() const { return src_ && src_->lapped(); }
    void drop_stalled() { close(); }

    void shut_down() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    void close_if_idle() override {}

private:
    // Anything the client sends is ignored; its end (or a reset) ends the stream.
    void watch_client() {
        stream_.socket().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->watch_client();
        });
    }

    void pump() {
        if (closed_ || writing_) return;
        std::string data;
        const StreamSource::Next next = src_ ? src_->next(data) : StreamSource::Next::Closed;
        if (next == StreamSource::Next::Data) return send(fmt::format("data: {}\n\n", data));
        if (next == StreamSource::Next::Lagged) {
            last_ = true;  // the stream ends once this is out
            return send(fmt::format("event: lagged\ndata: {}\n\n", data));
        }
        if (next == StreamSource::Next::Closed) return end();
        arm_keep_alive();
        if (waiting_) return;
        waiting_ = true;
        std::weak_ptr<SseStream> weak = weak_from_this();
        auto ex = stream_.get_executor();
        src_->notify_when_ready([weak, ex] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) {
                    self->waiting_ = false;
                    self->pump();
                }
            });
        });
    }

    // (Re)starts the quiet period; when it passes with nothing written, a
    // comment line goes out.
    void arm_keep_alive() {
        const std::uint64_t gen = ++timer_gen_;
        timer_.expires_after(kKeepAlive);
        timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
            if (ec || gen != self->timer_gen_ || self->closed_ || self->writing_) return;
            self->send(": keep-alive\n\n");
        });
    }

    void send(std::string text) {
        writing_ = true;
        stall_.progressed();
        stall_.watch(weak_from_this());
        out_ = std::move(text);
        // A client that stops reading is given up after a while.
        stream_.expires_after(kWriteTimeout);
        // Called before every piece the kernel takes: the stall watch sees
        // a slow reader of a large event still making progress.
        auto progress = [this](const beast::error_code& ec, std::size_t) -> std::size_t {
            stall_.progressed();
            return ec ? 0 : kLiveWriteChunk;
        };
        asio::async_write(stream_, asio::buffer(out_), progress,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec || self->last_) return self->close();
                              self->pump();
                          });
    }

    // The channel closed: the stream is complete (everything written is
    // already with the kernel, so closing now loses nothing).
    void end() { close(); }

    void close() {
        closed_ = true;
        timer_.cancel();
        stall_.cancel();
        src_.reset();
        tickets_ = LiveTickets{};
        beast::error_code ec;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    StallWatch stall_;
    std::shared_ptr<StreamSource> src_;
    LiveTickets tickets_;
    std::shared_ptr<ServerCore> core_;
    std::array<char, 512> scratch_{};
    std::string out_;
    std::uint64_t id_ = 0;
    std::uint64_t timer_gen_ = 0;
    bool writing_ = false, waiting_ = false, closed_ = false, last_ = false;
};

}  // namespace

void start_sse_stream(beast::tcp_stream stream, std::shared_ptr<StreamSource> source, LiveTickets tickets,
                      unsigned version, Headers extra_headers, std::shared_ptr<ServerCore> core) {
    auto s = std::make_shared<SseStream>(std::move(stream), std::move(source), std::move(tickets), std::move(core));
    s->start(version, extra_headers);
}

}  // namespace tavri::server::net
