// The project's logger: a named spdlog logger ("tavri").
//
// Diagnostics go through it with levels (info, warning) and named fields
// written as key=value pairs after the message. `serve` installs a compact
// console format; until then records go to standard error in spdlog's
// default format.
//
// Every record is one line of bounded length, whatever its text carries:
// the logger's formatter writes each message through printable(), which
// escapes control characters (C0, DEL, C1, U+2028, U+2029 and the
// bidirectional overrides) and bytes that are not UTF-8 as \n, \r, \t,
// \xHH or \uHHHH, and cuts a message after kMaxLogMessage bytes, saying how
// much was left out. A session id holding a line break and a forged record
// therefore stays inside its own record. Values that come from outside
// (session ids, paths, names from requests) are also cut one by one with
// value(), so one long value does not push the rest of the line out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tavri::log {

inline constexpr std::size_t kMaxLogMessage = 4096;
inline constexpr std::size_t kMaxLogValue = 200;

std::shared_ptr<spdlog::logger> logger();

// Installs the compact one-line console format. Returns false when it was
// installed already (the call then changes nothing).
bool install_console_format();

void info(std::string_view msg);
void warn(std::string_view msg);

// `text` escaped for a single log line and cut after `max_bytes` of output
// with "...(N more bytes)" (N counts the input bytes left out).
std::string printable(std::string_view text, std::size_t max_bytes = kMaxLogMessage);
// An outside value cut after `max_bytes` on a character boundary, with the
// same note; shorter values come back unchanged (escaping happens for the
// whole record).
std::string value(std::string_view text, std::size_t max_bytes = kMaxLogValue);

}  // namespace tavri::log
