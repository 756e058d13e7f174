// Saving the session store to its files and loading it back.
//
// save_sessions writes the sessions changed since their last save, one file
// each (file_names.h, file_format.h), group-synced: every new file is
// written to a temporary name, one file-system flush makes them all
// durable, then they are renamed over the old files and the folder is
// flushed once. A record is turned into JSON under the read lock for that
// record only; the text and the disk work happen after the lock is
// released, so ingestion never waits on the disk.
//
// load_sessions reads every session file at start (on every core), keeps
// finished and idle sessions cold (summary in memory, body in the file,
// session_store.h) and never rewrites a file just for loading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavri/server/store/file_format.h"
#include "tavri/server/store/file_names.h"
#include "tavri/server/store/journal.h"
#include "tavri/server/store/session_file_reader.h"
#include "tavri/server/store/session_store.h"

namespace tavri::server {

// What one save did: files written, sessions whose write failed, and
// sessions left for the next save because a request of theirs was being
// applied the whole time.
struct SaveResult {
    std::size_t written = 0;
    std::size_t failed = 0;
    std::size_t deferred = 0;
};

// A stored session file larger than this is not loaded (and a session is
// never written larger: the oldest events are left out of its file).
inline constexpr std::uintmax_t kMaxSessionFileBytes = 64ull << 20;

// A running session idle for longer than this is loaded cold.
inline constexpr std::chrono::hours kIdleAfter{1};

// The text of a session file for this record object, with the oldest events
// left out while it would be larger than kMaxSessionFileBytes.
std::string session_file_text(Json doc, std::string_view id);

// Writes the sessions changed since their last save into `dir` (the
// server's is <home>/.tavri/sessions). With a journal: a session is written only
// between its requests (Journal::quiet), and a save that wrote every
// changed session cuts the journal. A record written successfully counts
// as saved up to the change count taken with its copy; one changed
// meanwhile, or whose write failed, stays unsaved and is written again by
// the next save. A failed write is logged once per session (until it
// succeeds again). A session whose file held what loading left out
// (SessionState::refused) keeps that file as "<name>.bak" beside the new
// one, with a warning saying what was left out. Finished sessions go cold
// once written. Saves are serialised with each other and with
// remove_session_file.
SaveResult save_sessions(SessionStore& store, const std::filesystem::path& dir, Journal* journal = nullptr);

// Deletes the file of a session id from `dir`, so a removed session does
// not come back at the next start; an empty `dir` (a store that was never
// loaded nor saved) has no file to delete. Waits for a
// save in progress, so that save cannot write the file again afterwards;
// remove the record from the store first. True when a file was deleted.
bool remove_session_file(std::string_view id, const std::filesystem::path& dir);

// Reads every "*.json" file of `dir` into the
// store, parsing on every core; unreadable, unparsable or too deeply nested
// files are skipped with one warning each, and a file larger than
// `max_file_bytes` is skipped with a warning naming it, without being read.
// Loaded records count as saved, except one read from a file under another
// name than its id's own (the next save writes it under its own name). A
// file holding what the loading rules leave out is named in a warning and
// left as it is until its session changes. Stale temporary files of a
// killed save are removed first. When several files carry the same session
// id, the one with the newest event (then the latest modification, then
// the one under the id's own file name) is loaded and the others are left
// untouched on disk. Returns how many sessions were loaded (distinct ids,
// not files). `now` decides which sessions are idle enough to stay cold.
std::size_t load_sessions(SessionStore& store, const std::filesystem::path& dir, Timestamp now,
                          std::uintmax_t max_file_bytes = kMaxSessionFileBytes);

// The record stored in the file of session `id` in `dir` with what reading
// left out, or nothing when that file cannot be read or parsed.
std::optional<SessionFileContent> read_session_record(const std::filesystem::path& dir, std::string_view id);

}  // namespace tavri::server
