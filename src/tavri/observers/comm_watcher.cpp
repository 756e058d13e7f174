#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tavri/core/counter.h"
#include "tavri/observers/observers.h"

namespace tavri {
namespace {

class CommWatcher final : public Observer {
public:
    std::string name() const override { return "comm"; }
    std::string dimension() const override { return "communication"; }

    std::optional<Observation> observe(const AgentEvent& event) const override {
        // Only the sending side counts: a received message is the same
        // message seen from the other end, and recipients that never speak
        // are not participants.
        if (const auto* sent = std::get_if<ev::MessageSent>(&event)) {
            {
                std::lock_guard lock(senders_mu_);
                ++senders_[sent->from];
            }
            total_.add();
        }

        Observation obs;
        obs["dimension"] = name();
        obs["total_messages"] = total_.get();
        {
            std::lock_guard lock(senders_mu_);
            obs["participants"] = static_cast<std::uint64_t>(senders_.size());
        }
        return obs;
    }

private:
    mutable std::mutex senders_mu_;
    mutable std::map<std::string, std::uint64_t> senders_;
    mutable GuardedCounter<> total_;
};

}  // namespace

ObserverPtr make_comm_watcher() { return std::make_shared<CommWatcher>(); }

}  // namespace tavri
