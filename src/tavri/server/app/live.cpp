/*
 * Turns WebSocket client texts into commands and builds the fixed JSON messages sent to live
 * subscribers. next_message maps one non-blocking try_recv onto Send, Lagged, Empty or Closed.
 * LiveSource translates those results into StreamSource results for the event stream. subscribe
 * hands out the session channel's receiver, or an already closed one for an unknown id.
 */
#include "tavri/server/app/live.h"

#include "tavri/server/store/json_limits.h"

namespace tavri::server::live {

Command parse_command(std::string_view text, bool subscribed) {
    // The nesting depth is checked before parsing, so over-deep input is never handed to the
    // parser. Like unparsable text, it yields Ignore.
    if (!json_nesting_within(text, kMaxJsonDepth)) return {CommandKind::Ignore, {}};
    Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return {CommandKind::Ignore, {}};
    const Json* action = v.is_object() && v.contains("action") ? &v["action"] : nullptr;
    std::string name = action && action->is_string() ? action->get<std::string>() : std::string();
    // Before subscription, any other JSON, including a later-state action such as "pause", is
    // Invalid, so the caller can answer with error_message.
    if (!subscribed) {
        if (name == "subscribe" && v.contains("session_id") && v["session_id"].is_string())
            return {CommandKind::Subscribe, v["session_id"].get<std::string>()};
        return {CommandKind::Invalid, {}};
    }
    if (name == "pause") return {CommandKind::Pause, {}};
    if (name == "resume") return {CommandKind::Resume, {}};
    if (name == "unsubscribe") return {CommandKind::Unsubscribe, {}};
    return {CommandKind::Ignore, {}};
}

std::string subscribed_message(const std::string& session_id) {
    // The replace handler substitutes invalid UTF-8 in the session id instead of throwing during
    // dump.
    return Json{{"event", "subscribed"}, {"session_id", session_id}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_message() {
    return Json{{"event", "error"}, {"message", "send action:subscribe with session_id"}}.dump();
}

std::string too_many_subscribers_message() {
    return Json{{"event", "error"}, {"message", "too many subscribers for this session"}}.dump();
}

std::string lagged_message(std::uint64_t skipped) { return Json{{"event", "lagged"}, {"skipped", skipped}}.dump(); }

std::string event_text(const AgentEvent& e) {
    auto j = event_to_json(e);
    // Callers receive empty text when the event cannot be turned into JSON.
    if (!j.ok()) return {};
    return j->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Next next_message(LiveChannel::Receiver& rx) {
    auto r = rx.try_recv();
    switch (r.status) {
        // Never blocks; any status not listed, including Closed, ends as Closed.
        case LiveChannel::Status::Value: return {Next::Send, event_text(*r.value)};
        case LiveChannel::Status::Lagged: return {Next::Lagged, lagged_message(r.skipped)};
        case LiveChannel::Status::Empty: return {Next::Empty, {}};
        case LiveChannel::Status::Closed: break;
    }
    return {Next::Closed, {}};
}

namespace {

class LiveSource : public StreamSource {
public:
    explicit LiveSource(LiveChannel::Receiver rx) : rx_(std::move(rx)) {}
    Next next(std::string& data) override {
        live::Next n = next_message(rx_);
        switch (n.kind) {
            // A lag notice is handed out as data with its own result, so the stream can send it as
            // its last message.
            case live::Next::Send: data = std::move(n.text); return Next::Data;
            case live::Next::Lagged: data = std::move(n.text); return Next::Lagged;
            case live::Next::Empty: return Next::Empty;
            case live::Next::Closed: break;
        }
        return Next::Closed;
    }
    void notify_when_ready(std::function<void()> wake) override { rx_.notify_when_ready(std::move(wake)); }
    bool lapped() const override { return rx_.lapped(); }

private:
    LiveChannel::Receiver rx_;
};

}  // namespace

std::shared_ptr<StreamSource> stream_source(LiveChannel::Receiver rx) {
    return std::make_shared<LiveSource>(std::move(rx));
}

LiveChannel::Receiver subscribe(SessionStore& store, const std::string& id, bool* found) {
    // Subscribing changes only the channel's own bookkeeping, which has its
    // own lock; the record itself is not modified.
    auto channel = store.live_channel(id);
    if (found) *found = channel != nullptr;
    if (channel) return channel->subscribe();
    // Unknown id: a fresh channel whose sending end is dropped at once.
    LiveChannel gone(16);
    auto closed = gone.subscribe();
    gone.close();
    return closed;
}

}  // namespace tavri::server::live
