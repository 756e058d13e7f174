#include <mutex>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tavri/observers/observers.h"

namespace tavri {

namespace {

// Tool-call durations as percentiles: "latency" / "latency".
class LatencyWatcher final : public Observer {
public:
    std::string name() const override { return "latency"; }
    std::string dimension() const override { return "latency"; }
    std::optional<Observation> observe(const AgentEvent& event) const override;

private:
    mutable std::mutex durations_mutex_;
    // Every duration seen, kept sorted: a percentile is a lookup by
    // position, and a new duration goes in after its equals (one binary
    // search and a move of the larger ones, a few microseconds even at tens
    // of thousands of tool calls).
    mutable std::vector<double> durations_ms_;
};

}  // namespace

std::optional<Observation> LatencyWatcher::observe(const AgentEvent& event) const {
    const auto* end = std::get_if<ev::ToolCallEnd>(&event);
    if (end == nullptr) return std::nullopt;

    double p50 = 0.0;
    double p95 = 0.0;
    std::size_t n = 0;
    {
        std::lock_guard lock(durations_mutex_);
        const auto d = static_cast<double>(end->result.duration_ms);
        durations_ms_.insert(std::upper_bound(durations_ms_.begin(), durations_ms_.end(), d), d);
        n = durations_ms_.size();
        // Upper median for even counts.
        p50 = durations_ms_[n / 2];
        auto idx = static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.95));
        // floor(n * 0.95) < n for every n >= 1; the clamp only guards against
        // rounding on astronomically long lists.
        p95 = durations_ms_[std::min(idx, n - 1)];
    }

    Json obs = Json::object();
    obs["dimension"] = name();
    obs["count"] = static_cast<std::uint64_t>(n);
    obs["p50_ms"] = json_number(p50);
    obs["p95_ms"] = json_number(p95);
    return obs;
}

ObserverPtr make_latency_watcher() { return std::make_shared<LatencyWatcher>(); }

}  // namespace tavri
