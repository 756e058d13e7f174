/*
 * Converts a session's call counters to and from their JSON form in the session file; the ledger,
 * reads, pending and raised findings are never written or read back.
 */
#include "tavri/server/store/judgement_record.h"

#include <algorithm>

namespace tavri::server::ingest {

Json judgement_to_json(const SessionJudgement& j) {
    return Json{{"calls", j.calls}, {"failed", j.failed}, {"finished", j.finished}};
}

SessionJudgement judgement_from_json(const Json* v) {
    SessionJudgement j;
    // A missing or non-object member gives all counters 0.
    if (v == nullptr || !v->is_object()) return j;
    j.calls = json_u64(*v, "calls").value_or(0);
    j.finished = json_u64(*v, "finished").value_or(0);
    // Failures are capped at finished calls, so {"finished": 3, "failed": 5} loads as 3 failed.
    j.failed = std::min(json_u64(*v, "failed").value_or(0), j.finished);
    return j;
}

}  // namespace tavri::server::ingest
