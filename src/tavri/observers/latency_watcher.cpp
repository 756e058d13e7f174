#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <mutex>

#include <algorithm>
#include <cmath>
#include <memory>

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
    // Every duration seen, as an order-statistic tree so that each new
    // duration and each percentile lookup cost O(log n): the list never
    // shrinks and is queried on every tool result. Keys pair the duration
    // with an insertion number so equal durations are all kept.
    using DurationTree =
        __gnu_pbds::tree<std::pair<double, std::uint64_t>, __gnu_pbds::null_type,
                         std::less<std::pair<double, std::uint64_t>>, __gnu_pbds::rb_tree_tag,
                         __gnu_pbds::tree_order_statistics_node_update>;
    mutable DurationTree durations_ms_;
    mutable std::uint64_t inserted_ = 0;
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
        durations_ms_.insert({static_cast<double>(end->result.duration_ms), inserted_++});
        n = durations_ms_.size();
        // Upper median for even counts.
        p50 = durations_ms_.find_by_order(n / 2)->first;
        auto idx = static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.95));
        // floor(n * 0.95) < n for every n >= 1; the clamp only guards against
        // rounding on astronomically long lists.
        p95 = durations_ms_.find_by_order(std::min(idx, n - 1))->first;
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
