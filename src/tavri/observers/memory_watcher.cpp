/*
 * Counts tool and thinking starts as retrievals, successful tool results as hits and completed
 * outputs as stores. It answers every event with the running totals, a hit rate and a size figure
 * derived from the store count.
 */
#include <cstdint>
#include <limits>
#include <mutex>

#include "tavri/core/counter.h"
#include "tavri/observers/observers.h"

namespace tavri {
namespace {

// Each store is taken as about 4 KB of remembered material.
constexpr std::uint64_t kKbPerStore = 4;

class MemoryWatcher final : public Observer {
public:
    std::string name() const override { return "memory"; }
    std::string dimension() const override { return "memory"; }

    std::optional<Observation> observe(const AgentEvent& event) const override {
        if (std::holds_alternative<ev::ToolCallStart>(event) || std::holds_alternative<ev::ThinkingStart>(event)) {
            retrievals_.add();
        } else if (const auto* end = std::get_if<ev::ToolCallEnd>(&event)) {
            // Errored results count nowhere: they are neither hits nor retrievals.
            if (!end->result.is_error) hits_.add();
        } else if (std::holds_alternative<ev::OutputComplete>(event)) {
            stores_.add();
        }

        const std::uint64_t retrievals = retrievals_.get();
        const std::uint64_t hits = hits_.get();
        const std::uint64_t stores = stores_.get();
        const std::uint64_t kb = saturating_mul(stores, kKbPerStore);
        // Not capped at 1: results can arrive for calls whose start this
        // instance never saw.
        const double hit_rate =
            retrievals == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(retrievals);

        Observation obs;
        obs["dimension"] = name();
        obs["retrievals"] = retrievals;
        obs["hits"] = hits;
        obs["stores"] = stores;
        obs["hit_rate"] = json_number(hit_rate);
        // Reported in kilobytes and derived from stores alone, with no time involved: 3 stores
        // give 12.
        obs["growth_rate_kb_hr"] = json_number(static_cast<double>(kb));
        return obs;
    }

private:
    mutable GuardedCounter<> retrievals_;
    mutable GuardedCounter<> hits_;
    mutable GuardedCounter<> stores_;
};

}  // namespace

ObserverPtr make_memory_watcher() { return std::make_shared<MemoryWatcher>(); }

}  // namespace tavri
