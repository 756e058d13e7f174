// The message rules of the live endpoints, apart from the sockets.
//
// A WebSocket client first names the session it follows
// ({"action": "subscribe", "session_id": ...}); afterwards it may pause,
// resume or unsubscribe. Each live event is sent as its JSON text; a client
// that fell behind the channel is told how many events it lost with
// {"event": "lagged", "skipped": n} and dropped (live_limits.h). The event
// stream sends the same texts, the notice as an event named "lagged".
//
// Plain functions; the connection classes under net/ call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavri/server/app/app.h"
#include "tavri/server/store/store.h"

namespace tavri::server::live {

enum class CommandKind {
    Ignore,       // not a text frame holding JSON
    Invalid,      // JSON, but no request this state accepts
    Subscribe,    // with session_id
    Pause,
    Resume,
    Unsubscribe,
};
struct Command {
    CommandKind kind = CommandKind::Ignore;
    std::string session_id;  // Subscribe
};

// Reads one client text. Before subscription only Subscribe, Invalid or
// Ignore come back; after it, Subscribe and Invalid become Ignore.
Command parse_command(std::string_view text, bool subscribed);

std::string subscribed_message(const std::string& session_id);
std::string error_message();  // "send action:subscribe with session_id"
// {"event": "error", "message": "too many subscribers for this session"}
std::string too_many_subscribers_message();
std::string lagged_message(std::uint64_t skipped);
// The event's JSON text (sorted members); empty when it cannot be written.
std::string event_text(const AgentEvent& e);

// What a subscriber sends next from its receiver.
struct Next {
    enum Kind {
        Send,    // `text` is the next event's JSON
        Lagged,  // the subscriber fell too far behind: `text` is its last
                 // message (lagged_message), then it is dropped
        Empty,   // nothing new yet
        Closed,  // the channel ended
    } kind = Empty;
    std::string text;
};
// WebSocket and per-session event streams alike.
Next next_message(LiveChannel::Receiver& rx);
// The receiver as an event stream's source (next_message; Lagged ends it).
std::shared_ptr<StreamSource> stream_source(LiveChannel::Receiver rx);

// The receiver for a session's live channel, or a closed one for an
// unknown id (its stream ends at once).
LiveChannel::Receiver subscribe(SessionStore& store, const std::string& id, bool* found = nullptr);

}  // namespace tavri::server::live
