// The per-install token: what proves a request comes from this user's own
// agents, hook scripts or dashboard page.
//
// The server listens on loopback, where every local process and every web
// page the user opens can reach it. Ingest and every route that changes
// state (any method other than GET, HEAD and OPTIONS) therefore require
//   Authorization: Bearer <token>
// and answer 401 with {"error": ...} without it. Read-only GET routes, the
// live streams and the dashboard page stay open.
//
// The token is 64 lower-case hex digits (32 bytes from the operating
// system's cryptographic source), kept in ~/.tavri/token, a file only its
// owner may read (0600), created at the first server start or hook
// installation and read back afterwards. A file holding anything else is
// replaced by a fresh token. Those who need it get it from there:
//   - the command hook scripts read the file at every call;
//   - http hooks carry it as a literal header in ~/.claude/settings.json;
//   - the OTLP exporter variables carry it (OTEL_EXPORTER_OTLP_HEADERS);
//   - the dashboard page, when loaded from the server's own origin, carries
//     it in <meta name="tavri-token">.
// The token is never logged.
//
// Pure functions apart from load_or_create_install_token, which reads and
// writes the one file; safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tavri/core/result.h"

namespace tavri::server {

inline constexpr const char* kTokenFileName = "token";
inline constexpr std::size_t kTokenLength = 64;

// A fresh token (throws std::runtime_error when the system has no
// cryptographic random source).
std::string new_install_token();
// Whether `text` has the token's form (kTokenLength lower-case hex digits).
bool is_install_token(std::string_view text);

struct InstallToken {
    std::string value;
    // Set when the token could not be kept in the file: it then holds for
    // this run only (hook scripts cannot read it); the text says why.
    std::string problem;
};
// Reads `tavri_dir`/token, or writes a fresh one there (the folder is made
// 0700 when missing). Never fails: a token that cannot be written is still
// returned, with the problem.
InstallToken load_or_create_install_token(const std::filesystem::path& tavri_dir);

// "Bearer <token>".
std::string bearer_header(std::string_view token);
// Whether an Authorization header value carries `token` ("Bearer" in any
// case, one or more blanks, the token). Compares in constant time.
bool authorization_matches(std::string_view header_value, std::string_view token);

}  // namespace tavri::server
