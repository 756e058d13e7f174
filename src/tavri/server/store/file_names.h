// Where session files live and what they are called.
//
// One file per session, <home>/.tavri/sessions/<stem>.json. Ids made only
// of [A-Za-z0-9._-], not starting with '.', not a reserved device name and
// not too long are used as they are; any other id is written as "~"
// followed by its bytes in hex (a long one shortened with a hash), so it can
// never name a path outside the sessions directory nor collide with a plain
// id. Pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server {

// The file name (without ".json") under which a session id is stored.
std::string session_file_stem(std::string_view id);
// The inverse for the names session_file_stem produces from short ids; the
// id stored inside the file stays the authoritative one.
std::optional<std::string> decode_session_file_stem(std::string_view stem);

// <dir>/<stem>.json
std::filesystem::path session_file_path(const std::filesystem::path& dir, std::string_view id);

}  // namespace tavri::server
