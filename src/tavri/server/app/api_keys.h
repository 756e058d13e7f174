// The process-wide table of issued API keys. Keys are handed out and
// revoked through the admin routes; nothing else consults them (the server
// runs in local mode and checks no credentials). Not persisted: every start
// begins with an empty table.
//
// Thread-safe: one mutex, held for an insertion, a copy or a removal only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/core/time.h"

namespace tavri::server {

// "tk_" followed by a random version-4 UUID as 32 lower-case hex digits.
// The bytes come from the operating system's cryptographic source
// (platform::random_bytes); throws std::runtime_error when there is none,
// rather than handing out a guessable key.
std::string new_api_key();

// Fills `buf` from the operating system's cryptographic random source
// (platform::random_bytes); throws std::runtime_error when there is none,
// rather than a guessable value.
void secure_random_bytes(std::uint8_t* buf, std::size_t n);

class ApiKeyStore {
public:
    // Builds a record {name, key, scopes, created_at} with a fresh key,
    // stores it and returns it.
    Json create(std::string name, std::vector<std::string> scopes, Timestamp created_at);
    // Every record, oldest first.
    std::vector<Json> list() const;
    // Removes the record stored under this key text; false when none.
    bool revoke(std::string_view key);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::vector<Json> records_;  // creation order; keys are unique
};

}  // namespace tavri::server
