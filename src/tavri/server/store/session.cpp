/*
 * Provides the session's small helpers: the status words and their parser, the CLI cost setter,
 * and the two ways to build a SessionState. create fills a fresh SessionRecord and goes through
 * from_record, so both paths get the same plumbing.
 */
#include "tavri/server/store/session.h"

#include <array>
#include <utility>

namespace tavri::server {

void set_cli_cost(SessionRecord& r, Json cost) {
    // The summary total changes only when "total_cost_usd" is a number. Otherwise the previous
    // figure stays while the cursor still takes the new record.
    if (const Json* c = json_member(cost, "total_cost_usd"); c && c->is_number()) r.cli_cost_usd = c->get<double>();
    r.transcript.cli_cost = std::move(cost);
}

const char* to_string(SessionStatus s) {
    switch (s) {
        case SessionStatus::Pending: return "pending";
        case SessionStatus::Running: return "running";
        case SessionStatus::Paused: return "paused";
        case SessionStatus::Completed: return "completed";
        case SessionStatus::Failed: return "failed";
        case SessionStatus::Cancelled: return "cancelled";
    }
    // Reached only for a value outside the enum, which then reads as "pending".
    return "pending";
}

std::optional<SessionStatus> parse_session_status(std::string_view w) {
    static constexpr std::array<SessionStatus, 6> all{SessionStatus::Pending,   SessionStatus::Running,
                                                      SessionStatus::Paused,    SessionStatus::Completed,
                                                      SessionStatus::Failed,    SessionStatus::Cancelled};
    // Matches only the exact lowercase words to_string gives. Anything else yields nullopt.
    for (auto s : all)
        if (w == to_string(s)) return s;
    return std::nullopt;
}

SessionState SessionState::from_record(SessionRecord record) {
    SessionState s;
    // Assigns only the SessionRecord part, leaving the plumbing members at their defaults.
    static_cast<SessionRecord&>(s) = std::move(record);
    s.intervention_queue = std::make_shared<InterventionQueue>(kInterventionCapacity);
    // Closed at once so every offer_intervention is refused.
    s.intervention_queue->close();
    return s;
}

SessionState SessionState::create(std::string id, std::string task, std::string agent_type, std::string preset,
                                  Timestamp created_at) {
    SessionRecord r;
    r.id = std::move(id);
    r.task = std::move(task);
    r.agent_type = std::move(agent_type);
    r.preset = std::move(preset);
    r.created_at = created_at;
    return from_record(std::move(r));
}

}  // namespace tavri::server
