/*
 * Issues random API keys and keeps their records in an ApiKeyStore whose methods each hold its one
 * mutex for their whole body. create builds the key and the record before taking the lock, so the
 * random source is never read while the lock is held; list returns a copy that callers read
 * without the lock.
 */
#include "tavri/server/app/api_keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "tavri/core/platform.h"
#include "tavri/core/time.h"

namespace tavri::server {

// Fills `buf` from the system's cryptographic random source.
void secure_random_bytes(std::uint8_t* buf, std::size_t n) { platform::random_bytes(buf, n); }

// Sixteen random bytes with the version-4 and variant bits set, written as two lower-case hex
// digits per byte after "tk_": 35 characters in all, a byte 0xA7 giving "a7".
std::string new_api_key() {
    std::array<std::uint8_t, 16> b{};
    secure_random_bytes(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
    static constexpr char hex[] = "0123456789abcdef";
    std::string key = "tk_";
    for (auto byte : b) {
        key += hex[byte >> 4];
        key += hex[byte & 0x0F];
    }
    return key;
}

// The record is stored and a copy is returned; no check is made for a name that is already in use.
Json ApiKeyStore::create(std::string name, std::vector<std::string> scopes, Timestamp created_at) {
    Json record{{"name", std::move(name)},
                {"key", new_api_key()},
                {"scopes", std::move(scopes)},
                {"created_at", format_rfc3339(created_at, UtcSuffix::PlusZero)}};
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return record;
}

std::vector<Json> ApiKeyStore::list() const {
    std::lock_guard lock(mu_);
    return records_;
}

// A linear scan that removes only the first record whose "key" text matches exactly.
bool ApiKeyStore::revoke(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const Json& r) { return json_str(r, "key") == std::string(key); });
    if (it == records_.end()) return false;
    records_.erase(it);
    return true;
}

std::size_t ApiKeyStore::size() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

}  // namespace tavri::server
