// Ingestion's companion of a session's observation list.
//
// Every detection run hands the whole stored observation list (up to 200 or
// 500 JSON objects) to every detector, and the health score is computed from
// it after every event. Copying and rescanning the list each time is most of
// an envelope's cost; the mirror makes both proportional to what changed:
//
// - `window` holds the same values as SessionState::observations in one
//   vector, with the typed readings the detectors use kept beside it
//   (core/observation_window.h), shared (read-only) with running
//   detections. It is changed in place while nobody else holds it, and
//   copied only when a detection of the same session still reads it.
// - `latest` keeps, per scored health dimension, the newest reading and its
//   position, so the score of the list is known without a scan: a reading
//   dropped from the front of the list was the newest of its dimension, so
//   no other reading of that dimension remains.
//
// The mirror checks itself against the list before every use (length,
// first and last value) and is rebuilt from the list when they differ, so a
// list changed elsewhere is never scored or detected wrongly.
//
// Not thread-safe by itself: callers hold the store's write lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/core/observation_window.h"
#include "tavri/server/ingest/health_score.h"

namespace tavri::server {
struct SessionState;
}

namespace tavri::server::ingest {

struct ObservationMirror {
    std::shared_ptr<ObservationWindow> window;
    std::uint64_t appended = 0;  // observations ever appended (positions)
    struct Latest {
        std::uint64_t position = 0;
        double value = 1.0;
    };
    std::array<std::optional<Latest>, 9> latest;  // by HealthIndex

    // The scores of the mirrored list (1.0 where no reading remains).
    HealthValues health() const;
};

// Appends observations to the session's list, dropping the oldest beyond
// `limit`, and keeps the mirror in step.
void append_observations(SessionState& s, std::vector<Json>&& values, std::size_t limit);

// The observation window, shared with the detectors.
std::shared_ptr<const ObservationWindow> shared_observations(SessionState& s);

// The health dimensions of the session's observation list.
HealthValues session_health(SessionState& s);

}  // namespace tavri::server::ingest
