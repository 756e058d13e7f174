// Bracketing a change of sessions with the write-ahead journal
// (store/journal.h), in the handlers that change sessions:
//
//   Journaled j(app, {session_id});        // before the change
//   ... change the store ...
//   j.commit(JournalKind::Event, req.body); // before answering
//
// Without a journal in the application state both do nothing. A Journaled
// dropped without commit (an exception) only ends the flight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

class Journaled {
public:
    Journaled(const AppState& app, std::vector<std::string> session_ids) : journal_(app.journal.get()), env_(*app.env) {
        if (journal_) ticket_.emplace(journal_->begin(std::move(session_ids)));
    }
    // `at_ms`: when the request was received, when the change used that
    // time (else the time of the commit, from the application's Env).
    void commit(JournalKind kind, std::string_view body, std::optional<std::int64_t> at_ms = std::nullopt) {
        if (journal_ && ticket_) journal_->commit(*ticket_, kind, body, at_ms ? *at_ms : unix_millis(env_.now()));
    }

private:
    Journal* journal_;
    const Env& env_;
    std::optional<Journal::Ticket> ticket_;
};

}  // namespace tavri::server::routes
