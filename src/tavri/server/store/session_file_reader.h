// Reading one stored session file at start-up.
//
// A session file is one JSON object (written by save_sessions) whose bulk is
// its `events` array. read_session_text turns the text straight into a
// SessionRecord: the events are decoded member by member into AgentEvent
// values without first building a JSON tree of them, which is where
// start-up with thousands of sessions used to spend its time. The other
// members go through session_from_file_json (file_format.h), so the field
// list and the loading rules stay in one place.
//
// The direct reader accepts only what it can read exactly as the JSON
// library would (strict JSON, no byte-order mark, integers within 64 bits,
// nesting within kMaxJsonDepth, event member names without escapes, at most
// a few dozen members per event). Any other text goes to
// read_session_text_dom, the plain path through a parsed tree, so both give
// the same record for every text, including the texts that are not
// session files.
//
// Pure functions of their input; safe to call from several threads at once.
#pragma once

#include <optional>
#include <string_view>

#include <string>
#include <vector>

#include "tavri/server/store/file_format.h"

namespace tavri::server {

// A session file read back.
struct SessionFileContent {
    SessionRecord record;
    // What the file holds that the record does not (LoadedRecord::refused).
    std::vector<std::string> refused;
};

// The record of one session file's text; nothing when the text is not a
// session file (not JSON, not an object, nested too deeply).
std::optional<SessionFileContent> read_session_text(std::string_view text);

// A session file's summary only, for a session loaded at rest: the body's
// members are checked and stepped over, its lists counted (within their
// bounds), never decoded; the newest event's time (counts.newest_event) is
// read from the first event the file lists. `refused` covers the summary's members only (the
// body's are found when the body is read). Nothing when the text is not a
// session file. The record's body is empty.
struct SessionFileSummary {
    SessionRecord record;
    StoredCounts counts;  // with the newest event's time
    std::vector<std::string> refused;
};
std::optional<SessionFileSummary> read_session_summary_text(std::string_view text);

// The same through a parsed JSON tree of the whole text.
std::optional<SessionFileContent> read_session_text_dom(std::string_view text);

// The direct reader alone: nothing when it leaves the text to the tree path
// (see above). Exposed so tests can tell which path read a text.
std::optional<SessionFileContent> read_session_text_direct(std::string_view text);

}  // namespace tavri::server
