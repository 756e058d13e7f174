// When each hook type last reached this server, and by which road: the
// hook script posting to /api/v1/ingest/event ("command") or Claude Code's
// own http hook posting to /api/v1/ingest/hook ("http"). Kept in memory for
// the server run; `tavri doctor` reads it through GET /api/v1/ingest/status
// to tell hooks that arrive from hooks that silently stopped.
//
// Hook names come from clients: names longer than kMaxHookNameBytes are not
// recorded, and once kMaxHookNames names are known new ones are ignored.
// Thread-safe; the lock is held only to update or copy the map.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tavri/core/json.h"
#include "tavri/core/time.h"

namespace tavri::server {

class HookActivity {
public:
    enum class Via { Command, Http };
    static constexpr std::size_t kMaxHookNames = 64;
    static constexpr std::size_t kMaxHookNameBytes = 64;

    explicit HookActivity(Timestamp since) : since_(since) {}

    void record(std::string_view hook_name, Via via, Timestamp at) {
        if (hook_name.empty() || hook_name.size() > kMaxHookNameBytes) return;
        std::lock_guard lock(mu_);
        auto it = seen_.find(hook_name);
        if (it == seen_.end()) {
            if (seen_.size() >= kMaxHookNames) return;
            it = seen_.emplace(std::string(hook_name), Seen{}).first;
        }
        it->second.at = at;
        it->second.via = via;
        ++it->second.count;
    }

    // {"since": when recording began, "hooks": {name: {"count", "lastSeen",
    //  "secondsAgo", "via"}}}; times in RFC 3339, secondsAgo whole seconds.
    Json to_json(Timestamp now) const {
        std::map<std::string, Seen, std::less<>> copy;
        {
            std::lock_guard lock(mu_);
            copy = seen_;
        }
        Json hooks = Json::object();
        for (const auto& [name, s] : copy) {
            const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - s.at).count();
            hooks[name] = Json{{"count", s.count},
                               {"lastSeen", format_rfc3339(s.at, UtcSuffix::PlusZero)},
                               {"secondsAgo", ago < 0 ? 0 : ago},
                               {"via", s.via == Via::Http ? "http" : "command"}};
        }
        return Json{{"since", format_rfc3339(since_, UtcSuffix::PlusZero)}, {"hooks", std::move(hooks)}};
    }

private:
    struct Seen {
        Timestamp at{};
        Via via = Via::Command;
        std::uint64_t count = 0;
    };
    const Timestamp since_;
    mutable std::mutex mu_;
    std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace tavri::server
