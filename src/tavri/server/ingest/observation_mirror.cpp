#include "tavri/server/ingest/observation_mirror.h"

#include <atomic>

#include "tavri/server/store/store.h"

namespace tavri::server::ingest {

HealthValues ObservationMirror::health() const {
    HealthValues d;
    d.fill(1.0);
    for (std::size_t i = 0; i < latest.size(); ++i)
        if (latest[i]) d[i] = latest[i]->value;
    return d;
}

namespace {

bool mirrors(const ObservationMirror& m, const std::deque<Json>& obs) {
    const auto& v = m.window->list();
    return v.size() == obs.size() && (v.empty() || (v.front() == obs.front() && v.back() == obs.back()));
}

void note_reading(ObservationMirror& m, const Json& o) {
    const std::uint64_t position = m.appended++;
    if (auto r = health_reading(o)) m.latest[r->index] = ObservationMirror::Latest{position, r->value};
}

// The session's mirror, rebuilt from its list when missing or out of step.
ObservationMirror& mirror_of(SessionState& s) {
    auto& m = s.observation_mirror;
    if (m && m->window && mirrors(*m, s.observations)) return *m;
    m = std::make_shared<ObservationMirror>();
    m->window = std::make_shared<ObservationWindow>(std::vector<Json>(s.observations.begin(), s.observations.end()));
    for (const Json& o : m->window->list()) note_reading(*m, o);
    return *m;
}

}  // namespace

void append_observations(SessionState& s, std::vector<Json>&& values, std::size_t limit) {
    ObservationMirror& m = mirror_of(s);
    if (m.window.use_count() > 1) {
        // A detection still reads this window: continue on a copy of our own.
        m.window = std::make_shared<ObservationWindow>(*m.window);
    }
    // Other holders drop their references outside the lock (none can appear
    // without it): pair with their release before writing in place.
    std::atomic_thread_fence(std::memory_order_acquire);
    for (auto& v : values) {
        m.window->push(v);
        note_reading(m, v);
        push_bounded(s.observations, std::move(v), limit);
    }
    ObservationWindow& window = *m.window;
    if (window.size() > s.observations.size()) window.drop_front(window.size() - s.observations.size());
    // Readings older than the list's first entry are gone.
    const std::uint64_t first = m.appended - window.size();
    for (auto& l : m.latest)
        if (l && l->position < first) l.reset();
}

std::shared_ptr<const ObservationWindow> shared_observations(SessionState& s) { return mirror_of(s).window; }

HealthValues session_health(SessionState& s) { return mirror_of(s).health(); }

}  // namespace tavri::server::ingest
