/*
 * Counts tool-call starts and cache-served tool calls silently, and answers only TokenUsage
 * events. Each answer carries that event's total tokens plus the running cache-hit rate, dedup
 * rate and waste count. A usage event counts as a cache hit when it read any tokens from the
 * cache, so the hit rate is per event, not per token.
 */
#include <limits>
#include <memory>

#include "tavri/core/counter.h"
#include "tavri/observers/observers.h"

namespace tavri {

namespace {

// Token use and caching: "token" / "token_efficiency".
class TokenWatcher final : public Observer {
public:
    std::string name() const override { return "token"; }
    std::string dimension() const override { return "token_efficiency"; }
    std::optional<Observation> observe(const AgentEvent& event) const override;

    // Share of TokenUsage events that read from the cache; 0.0 before any.
    double cache_hit_rate() const;
    // Cached tool calls per started tool call; not capped at 1.
    double dedup_rate() const;
    std::uint64_t waste_tokens() const;

private:
    mutable GuardedCounter<> cache_hits_;
    mutable GuardedCounter<> cache_misses_;
    mutable GuardedCounter<> cached_tool_calls_;
    mutable GuardedCounter<> tool_calls_;
    // Nothing feeds this yet; it is reported so detectors can rely on the key.
    mutable GuardedCounter<> waste_tokens_;
};

}  // namespace

double TokenWatcher::cache_hit_rate() const {
    double hits = static_cast<double>(cache_hits_.get());
    double misses = static_cast<double>(cache_misses_.get());
    double seen = hits + misses;
    return seen == 0.0 ? 0.0 : hits / seen;
}

// With 3 cached calls against 2 started ones this returns 1.5.
double TokenWatcher::dedup_rate() const {
    double cached = static_cast<double>(cached_tool_calls_.get());
    double calls = static_cast<double>(tool_calls_.get());
    return calls == 0.0 ? 0.0 : cached / calls;
}

std::uint64_t TokenWatcher::waste_tokens() const { return waste_tokens_.get(); }

std::optional<Observation> TokenWatcher::observe(const AgentEvent& event) const {
    // Starts and cached calls only feed the counters and return nothing, so token observations
    // come from usage events alone.
    if (std::holds_alternative<ev::ToolCallStart>(event)) {
        tool_calls_.add();
        return std::nullopt;
    }
    if (std::holds_alternative<ev::ToolCallCached>(event)) {
        cached_tool_calls_.add();
        return std::nullopt;
    }
    const auto* usage = std::get_if<ev::TokenUsage>(&event);
    if (usage == nullptr) return std::nullopt;

    // Any nonzero cache_read counts as a hit, whether 1 token or a million was read.
    if (usage->cache_read != 0) {
        cache_hits_.add();
    } else {
        cache_misses_.add();
    }
    // Each pair is combined with saturating_add before the pairs are added together; input 100,
    // output 50, cache_read 20 and cache_write 0 give 170.
    std::uint64_t total = saturating_add(saturating_add(usage->input, usage->output),
                                         saturating_add(usage->cache_read, usage->cache_write));
    Json obs = Json::object();
    obs["dimension"] = name();
    obs["total_tokens"] = total;
    obs["cache_hit_rate"] = json_number(cache_hit_rate());
    obs["dedup_rate"] = json_number(dedup_rate());
    obs["waste_tokens"] = waste_tokens();
    return obs;
}

ObserverPtr make_token_watcher() { return std::make_shared<TokenWatcher>(); }

}  // namespace tavri
