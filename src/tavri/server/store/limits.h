// The server's limits, in one place: what one request may carry, what the
// live streams may hold, how much of a transcript is read at a time and how
// long the lists of a stored session grow. The headers that enforce a limit
// include this one and say how; a text that states a limit is formatted
// from its constant here. (The socket side's own limits are with it, in
// net/server_core.h; a stored record's member bounds are with the record.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavri::server {

// ---- Requests (app.h, json_limits.h, session_query.h) ----

inline constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;

inline constexpr std::size_t kMaxJsonDepth = 256;
// A session file holds each event's values three levels down (the file, its
// events list, the event), and the loader reads files up to kMaxJsonDepth:
// a value kept in an event (a tool input) nests at most this deep, so every
// session that was stored loads back.
inline constexpr std::size_t kSessionFileEventNesting = 3;
inline constexpr std::size_t kMaxEventValueDepth = kMaxJsonDepth - kSessionFileEventNesting;

// Rows one page of the session list holds at most.
inline constexpr std::size_t kMaxPageRows = 1000;

// ---- Live streams (live_limits.h) ----

inline constexpr std::size_t kMaxLiveConnections = 256;
inline constexpr std::size_t kMaxSubscribersPerSession = 16;
inline constexpr std::size_t kReservedDescriptors = 128;
inline constexpr int kLiveSendBufferBytes = 32 * 1024;
inline constexpr std::size_t kLiveWriteChunk = 64 * 1024;  // progress is seen per piece written
inline constexpr auto kStalledWriteGrace = std::chrono::seconds(5);
inline constexpr auto kStallCheckInterval = std::chrono::seconds(1);
// The soft descriptor limit is raised at start to the hard one, at most this.
inline constexpr std::size_t kMaxDescriptorLimit = 1 << 20;

// ---- A stored session's lists (store/session.h) ----

inline constexpr std::size_t kMaxEvents = 1000;
inline constexpr std::size_t kMaxObservations = 200;       // event endpoint
inline constexpr std::size_t kMaxBatchObservations = 500;  // batch endpoint
inline constexpr std::size_t kMaxFindings = 100;           // detections, strategy results, interventions
inline constexpr std::size_t kMaxPrompts = 50;

namespace ingest {

// ---- Hook inputs (ingest/hook_mapping.h) ----

// Bytes kept of any one text of a hook input (a prompt, a path, an error, a
// string inside a tool input or response) and of a tool name.
inline constexpr std::size_t kMaxStoredTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxToolNameBytes = 256;

// ---- Transcripts (ingest/transcript_reader.h) ----

// Bytes one read takes from a transcript at most.
inline constexpr std::uint64_t kTranscriptReadLimit = 64ull << 20;
// Backlogs up to this size are read on the request path (a few milliseconds
// at most); larger ones in the background.
inline constexpr std::uint64_t kInlineReadLimit = 1ull << 20;
// Bytes one hook makes be read at most, on the request path or behind it.
inline constexpr std::uint64_t kTranscriptBytesPerHook = 2 * kTranscriptReadLimit;
// Sessions waiting for a background read at most.
inline constexpr std::size_t kMaxQueuedTranscriptReads = 64;
// Context pressure readings kept per session (oldest dropped first).
inline constexpr std::size_t kMaxPressureReadings = 1000;
// Distinct tool names a session counts calls (and errors) under; calls of
// any further tool count together under kOtherToolsKey (session_rules.cpp).
// Real agents use a few dozen tools.
inline constexpr std::size_t kMaxCountedTools = 256;
inline constexpr const char* kOtherToolsKey = "(other tools)";

}  // namespace ingest

}  // namespace tavri::server
