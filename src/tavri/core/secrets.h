// Credentials in text: the one table of what counts as a secret, finding
// them, and redacting them.
//
// Every text the harness keeps, logs, streams, shows or hands back to an
// agent passes through redact() first, so a credential is replaced by
// "[redacted:<type>]" wherever it came from (a prompt, a tool input, a tool
// output, an error text). The same table decides what a secret finding
// reports, so what is redacted and what is reported never disagree.
//
// What counts (kinds(), in the order they are tried at a position):
//   - private key blocks in PEM form (RSA, EC, DSA, OPENSSH, PKCS#8, PGP)
//     with a body; a header line alone (as in documentation) is not a key;
//   - key formats with a fixed prefix: AWS access key ids (AKIA, ASIA, ...),
//     GitHub tokens (ghp_, gho_, ghu_, ghs_, ghr_, github_pat_), Slack
//     tokens (xoxb-, xoxp-, xoxa-, xoxr-, xoxs-, xapp-), Anthropic keys
//     (sk-ant-), OpenAI keys (sk-, sk-proj-, ...), Stripe live keys
//     (sk_live_, rk_live_), Google API keys (AIza), JSON web tokens;
//   - a bearer token after the word Bearer;
//   - AWS secret access keys assigned to a name that says so;
//   - values assigned to a name ending in password, passwd, pwd, secret,
//     token, api_key or access_key (with =, :, => or :=), when the value
//     looks real: at least 8 characters, letters and digits (or three
//     character classes), no placeholder such as <your password>, ${VAR},
//     changeme, YOUR_API_KEY, your-secret-key-here or example values, and
//     no code that fetches it (getpass(...), os.environ["X"],
//     process.env.API_KEY).
// Prefix formats need the character before them not to be a letter or a
// digit, and a minimum length, so words that merely start the same way
// ("task-list", "akiak") are left alone.
//
// Hashes: each match carries a 64-bit hash of its value, keyed with a
// random key drawn once per process, so the same credential seen twice
// gives the same hash within a server run while the hash reveals nothing
// that outlives it. Never persist it.
//
// Pure functions (the key is fixed after first use); safe from any thread.
// The scan is one pass over the text with constant work per position
// outside matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"

namespace tavri::secrets {

// One kind of credential.
struct SecretKind {
    std::string_view type;   // the word in "[redacted:<type>]", e.g. "aws_access_key_id"
    std::string_view label;  // how findings name it, e.g. "AWS access key id"
};

// The kinds, in the order they are tried.
std::span<const SecretKind> kinds();

struct SecretMatch {
    std::size_t begin = 0, end = 0;   // the credential's bytes in the scanned text
    const SecretKind* kind = nullptr;
    std::uint64_t hash = 0;           // keyed hash of the credential's bytes
};

// Every credential in `text`, in order and without overlaps.
std::vector<SecretMatch> find(std::string_view text);

// The credential the scan finds when it tries position `at` (its begin may
// lie after `at`: a bearer token's value, an assigned value), or nothing.
// find gives exactly what trying every position in turn gives, going on
// after each match's end; it only skips positions where nothing can start.
std::optional<SecretMatch> match_starting_at(std::string_view text, std::size_t at);

// `text` with every credential replaced by "[redacted:<type>]". With
// `found`, the matches (positions in `text`) are appended to it.
std::string redact(std::string_view text, std::vector<SecretMatch>* found = nullptr);

// The keyed hash used for matches, for other values that must be told
// apart without being kept (same process-wide key).
std::uint64_t keyed_hash(std::string_view bytes);

}  // namespace tavri::secrets
