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
    const auto& v = *m.list;
    return v.size() == obs.size() && (v.empty() || (v.front() == obs.front() && v.back() == obs.back()));
}

void note_reading(ObservationMirror& m, const Json& o) {
    const std::uint64_t position = m.appended++;
    if (auto r = health_reading(o)) m.latest[r->index] = ObservationMirror::Latest{position, r->value};
}

// The session's mirror, rebuilt from its list when missing or out of step.
ObservationMirror& mirror_of(SessionState& s) {
    auto& m = s.observation_mirror;
    if (m && m->list && mirrors(*m, s.observations)) return *m;
    m = std::make_shared<ObservationMirror>();
    m->list = std::make_shared<std::vector<Json>>(s.observations.begin(), s.observations.end());
    for (const Json& o : *m->list) note_reading(*m, o);
    return *m;
}

}  // namespace

void append_observations(SessionState& s, std::vector<Json>&& values, std::size_t limit) {
    ObservationMirror& m = mirror_of(s);
    if (m.list.use_count() > 1) {
        // A detection still reads this vector: continue on a copy of our own.
        m.list = std::make_shared<std::vector<Json>>(*m.list);
    }
    // Other holders drop their references outside the lock (none can appear
    // without it): pair with their release before writing in place.
    std::atomic_thread_fence(std::memory_order_acquire);
    for (auto& v : values) {
        m.list->push_back(v);
        note_reading(m, v);
        push_bounded(s.observations, std::move(v), limit);
    }
    auto& list = *m.list;
    if (list.size() > s.observations.size())
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - s.observations.size()));
    // Readings older than the list's first entry are gone.
    const std::uint64_t first = m.appended - list.size();
    for (auto& l : m.latest)
        if (l && l->position < first) l.reset();
}

std::shared_ptr<const std::vector<Json>> shared_observations(SessionState& s) { return mirror_of(s).list; }

HealthValues session_health(SessionState& s) { return mirror_of(s).health(); }

}  // namespace tavri::server::ingest
