/*
 * Replays the journal's stored records into the session store at start, one at a time and in their
 * stored order. Each session's journal_seq is the highest record seq its state already holds. A
 * record whose sessions all hold it counts as already saved. An applied record raises journal_seq
 * through note_applied, so a later test skips it. Resume, Delete and telemetry records are handled
 * from their fields; the other kinds parse their body as JSON and go through the same hook,
 * transcript and batch functions their routes use.
 */
#include "tavri/server/routes/replay.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavri/core/log.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/remediation/remediation.h"
#include "tavri/server/routes/hook.h"
#include "tavri/server/routes/ingest.h"
#include "tavri/server/routes/sessions.h"
#include "tavri/server/routes/telemetry.h"

namespace tavri::server::routes {

namespace {

// Whether the session's file (or an earlier replayed record) holds record `seq`.
bool holds(const SessionStore& store, const std::string& id, std::uint64_t seq) {
    // The test is journal_seq >= seq, with a summary that has no value read as 0; e.g. journal_seq
    // 7 holds records 1 to 7 and leaves record 8 to be applied.
    return store.summary(id, [](const SessionSummary& s) { return s.journal_seq; }).value_or(0) >= seq;
}

void note_applied(SessionStore& store, const std::string& id, std::uint64_t seq) {
    // std::max keeps journal_seq from ever going down, whatever order the calls come in.
    store.write(id, [&](SessionState& s) { s.journal_seq = std::max(s.journal_seq, seq); });
}

// Applies one record; false when it held nothing to apply.
bool apply(const AppState& app, const JournalRecord& r, bool& unreadable) {
    SessionStore& store = *app.sessions;
    const std::string& id = r.session_id;
    switch (r.kind) {
        case JournalKind::Resume:
            if (holds(store, id, r.seq)) return false;
            remediation::lift_block(store, id);
            note_applied(store, id, r.seq);
            return true;
        case JournalKind::Delete:
            // A session of that id made after the deletion has a later seq.
            if (holds(store, id, r.seq)) return false;
            remove_session(app, id);
            return true;
        case JournalKind::TelemetryLogs:
        case JournalKind::TelemetryMetrics: {
            // replay_telemetry gets the holds test for each session it names and gives back the
            // ids it applied to, or nothing when the body did not read.
            auto applied = replay_telemetry(app, r.kind, r.body, Timestamp(std::chrono::milliseconds(r.at_ms)),
                                            [&](const std::string& sid) { return holds(store, sid, r.seq); });
            if (!applied) {
                unreadable = true;
                return false;
            }
            for (const auto& sid : *applied) note_applied(store, sid, r.seq);
            // An empty list means every session named held the record already, so it counts as
            // already saved.
            return !applied->empty();
        }
        default: break;
    }
    // Parsed without exceptions, so a body that does not read becomes a discarded value and is
    // counted as unreadable.
    Json body = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) {
        unreadable = true;
        return false;
    }
    switch (r.kind) {
        case JournalKind::Event:
        case JournalKind::Hook: {
            // The id is read with the same envelope reader the apply functions use, so the test
            // and the write name one session.
            const std::string sid = ingest::read_hook_envelope(body, "unknown").session_id;
            if (holds(store, sid, r.seq)) return false;
            if (r.kind == JournalKind::Event)
                ingest::ingest_hook_envelope(app, body);
            else
                apply_hook_envelope(app, body);
            note_applied(store, sid, r.seq);
            return true;
        }
        case JournalKind::Transcript: {
            const std::string sid = json_str(body, "sessionId").value_or("");
            if (holds(store, sid, r.seq)) return false;
            apply_transcript(app, body);
            note_applied(store, sid, r.seq);
            return true;
        }
        case JournalKind::Batch: {
            std::set<std::string> skip, todo;
            for (const std::string& sid : batch_session_ids(body)) (holds(store, sid, r.seq) ? skip : todo).insert(sid);
            for (const auto& sid : todo) skip.erase(sid);
            if (todo.empty()) return false;
            // Sessions that already hold the record are passed to apply_batch as skip; e.g. a
            // batch for a and b at seq 8, with a's journal_seq 9, applies and notes only b.
            apply_batch(app, body, &skip);
            for (const auto& sid : todo) note_applied(store, sid, r.seq);
            return true;
        }
        default: return false;
    }
}

}  // namespace

ReplayResult replay_journal(const AppState& app) {
    ReplayResult out;
    if (!app.journal) return out;
    std::vector<std::string> damaged;
    const std::vector<JournalRecord> records = app.journal->take_stored_records(&damaged);
    for (const auto& d : damaged) log::warn(fmt::format("Journal {}; replayed what came before", d));
    for (const JournalRecord& r : records) {
        // The request runs at the time it was first received.
        FixedClock clock{Timestamp(std::chrono::milliseconds(r.at_ms))};
        bool unreadable = false;
        try {
            // apply returns false both for held and for unreadable records; the flag set through
            // the reference tells the two apart.
            if (apply(app, r, unreadable))
                ++out.applied;
            else if (unreadable)
                ++out.unreadable;
            else
                ++out.already_saved;
        } catch (const std::exception& e) {
            // A record that throws is counted as unreadable and the loop goes on to the next
            // record.
            ++out.unreadable;
            log::warn(fmt::format("Journal record {} could not be applied again: {}", r.seq, e.what()));
        }
    }
    if (out.unreadable > 0) log::warn(fmt::format("{} journal records could not be read and were left out", out.unreadable));
    return out;
}

}  // namespace tavri::server::routes
