// The ingest endpoints: where agents report what they do.
//
// POST /api/v1/ingest/event       one hook envelope
// POST /api/v1/ingest/batch       {agentClass, events: [envelopes]}
// POST /api/v1/ingest/transcript  token totals measured from a transcript
// GET  /api/v1/ingest/status      ingestion summary for the dashboard
// GET  /api/v1/agents/status      which agent types have reported
//
// Bodies must be JSON (the router refuses anything else); any JSON value is
// accepted and wrong member types take their defaults. An input that names
// no session (no sessionId) is answered 400 (a batch skips such entries);
// every other answer is 200 with a JSON object in ascending key order.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tavri/server/app/app.h"
#include "tavri/server/ingest/envelope.h"

namespace tavri::server::routes {

// 400 for an input that names no session (such inputs are never pooled).
Response no_session();

Response ingest_event(const AppState& app, const Request& req);
Response ingest_batch(const AppState& app, const Request& req);
Response ingest_transcript(const AppState& app, const Request& req);
Response ingest_status(const AppState& app, const Request& req);
Response agent_status(const AppState& app, const Request& req);

// The event endpoint's answer to `r`: the text Response::json writes for
// {"hookName", "ingested", "pipeline", "sessionId", "status"}, written
// without building that object.
std::string event_answer_text(const ingest::IngestResult& r);

// What the batch and transcript endpoints change, shared with the replay of
// the journal. apply_batch leaves out the envelopes of sessions in `skip`
// and returns the answer body.
Json apply_batch(const AppState& app, const Json& body, const std::set<std::string>* skip);
void apply_transcript(const AppState& app, const Json& body);
// The session ids a batch names, in order.
std::vector<std::string> batch_session_ids(const Json& body);

// The rows of this group for the route table.
std::vector<Route> ingest_routes();

}  // namespace tavri::server::routes
