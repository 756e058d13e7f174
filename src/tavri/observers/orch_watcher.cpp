#include <cstdint>

#include "tavri/core/counter.h"
#include "tavri/observers/observers.h"

namespace tavri {
namespace {

class OrchWatcher final : public Observer {
public:
    std::string name() const override { return "orch"; }
    std::string dimension() const override { return "orchestration"; }

    std::optional<Observation> observe(const AgentEvent& event) const override {
        if (std::holds_alternative<ev::Forked>(event)) {
            forks_.add();
            active_.add();
        } else if (std::holds_alternative<ev::Completed>(event) || std::holds_alternative<ev::Failed>(event)) {
            // More endings than agents happen when the root agent's own end
            // arrives after its children's; stay at zero rather than wrap.
            active_.decrement();
        }

        Observation obs;
        obs["dimension"] = name();
        obs["active_agents"] = active_.get();
        obs["total_forks"] = forks_.get();
        return obs;
    }

private:
    mutable GuardedCounter<std::uint32_t> active_{1};  // the root agent is alive before anything is said
    mutable GuardedCounter<std::uint32_t> forks_;
};

}  // namespace

ObserverPtr make_orch_watcher() { return std::make_shared<OrchWatcher>(); }

}  // namespace tavri
