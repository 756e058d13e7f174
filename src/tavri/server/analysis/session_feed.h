// The server-wide session feed: GET /api/v1/stream, a server-sent-events
// stream telling a dashboard which sessions were created, changed or
// removed, so its pages follow the server without polling.
//
// Each event's data is one JSON object:
//   {"type": "sessions", "sessions": [entries], "removed": [ids]}
//       the sessions that changed since the previous event, each as the
//       rich list entry (session_row_json), and the ids no longer stored;
//   {"type": "resync"}
//       this subscriber fell further behind than the change channel keeps
//       (or more sessions changed at once than one event carries): it
//       should read the list again.
//
// Guarantees, as for the per-session streams: ingestion never waits for a
// subscriber (changes go through the store's bounded change channel, which
// keeps the newest kChangeCapacity ids); each subscriber holds only its
// position in that channel and, between two writes to its socket, the set
// of ids it has yet to describe, so a slow reader gets fewer, larger
// events, never more memory; entries are copied under a short read lock
// per session and written to the socket after it is released. At most
// kMaxFeedSubscribers streams are open at once; beyond that the route
// answers 503.
#pragma once

#include <cstddef>
#include <memory>

#include "tavri/server/app/app.h"

namespace tavri::server {

inline constexpr std::size_t kMaxFeedSubscribers = 64;
// Sessions described in one event at most; more at once is a resync.
inline constexpr std::size_t kMaxFeedBatch = 200;

// A new subscriber's source, or nothing when kMaxFeedSubscribers are open.
// Its rows are described at the time env->now() gives.
std::shared_ptr<StreamSource> subscribe_session_feed(const SharedSessionStore& store, const SharedEnv& env);

// How many feed subscribers are open now (all stores of the process).
std::size_t feed_subscriber_count();

}  // namespace tavri::server
