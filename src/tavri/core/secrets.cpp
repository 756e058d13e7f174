#include "tavri/core/secrets.h"

#include <algorithm>
#include <array>
#include <optional>
#include <random>

namespace tavri::secrets {

namespace {

enum Kind : std::size_t {
    kPrivateKey, kAwsKeyId, kGithub, kSlack, kAnthropic, kOpenAi, kStripe, kGoogle, kJwt, kBearer, kAwsSecret,
    kPassword, kSecret, kToken, kApiKey, kKindCount,
};

constexpr std::array<SecretKind, kKindCount> kKinds = {{
    {"private_key", "private key"},
    {"aws_access_key_id", "AWS access key id"},
    {"github_token", "GitHub token"},
    {"slack_token", "Slack token"},
    {"anthropic_api_key", "Anthropic API key"},
    {"openai_api_key", "OpenAI API key"},
    {"stripe_live_key", "Stripe live secret key"},
    {"google_api_key", "Google API key"},
    {"jwt", "JSON web token"},
    {"bearer_token", "bearer token"},
    {"aws_secret_access_key", "AWS secret access key"},
    {"password", "password"},
    {"secret", "secret"},
    {"token", "token"},
    {"api_key", "API key"},
}};

constexpr bool ascii_alnum(unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What each byte is to the scan, looked up rather than compared: a letter
// or digit (part of a word), and whether match_at has a matcher for it
// (every other byte starts no credential).
enum : std::uint8_t { kWordByte = 1, kStartByte = 2 };
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        if (ascii_alnum(c)) t[c] |= kWordByte;
    for (char c : std::string_view("-AgxsrebB=:")) t[static_cast<unsigned char>(c)] |= kStartByte;
    return t;
}();
std::uint8_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

bool is_alnum(char c) { return (byte_class(c) & kWordByte) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z'); }
bool is_b64url(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_b64(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A plain loop rather than a library compare: most candidates differ in
// their first or second byte.
bool starts_at(std::string_view t, std::size_t i, std::string_view p) {
    if (i > t.size() || t.size() - i < p.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k)
        if (t[i + k] != p[k]) return false;
    return true;
}

// `c` is one of `set`: a few comparisons, where a search of the set would
// be a library call.
bool one_of_chars(char c, std::string_view set) {
    for (char s : set)
        if (c == s) return true;
    return false;
}

bool starts_at_nocase(std::string_view t, std::size_t i, std::string_view lower_p) {
    if (t.size() - i < lower_p.size()) return false;
    for (std::size_t k = 0; k < lower_p.size(); ++k)
        if (lower(t[i + k]) != lower_p[k]) return false;
    return true;
}

// The end of the run of characters accepted by `ok` starting at `i`.
template <class Ok>
std::size_t run_end(std::string_view t, std::size_t i, Ok ok) {
    while (i < t.size() && ok(t[i])) ++i;
    return i;
}

// A letter or digit just before `i` means the candidate is the middle of a word.
bool word_start(std::string_view t, std::size_t i) { return i == 0 || !is_alnum(t[i - 1]); }

bool mixes_letters_and_digits(std::string_view v) {
    bool letter = false, digit = false;
    for (char c : v) {
        if (is_digit(c))
            digit = true;
        else if (is_alnum(c))
            letter = true;
    }
    return letter && digit;
}

struct Found {
    std::size_t begin, end;
    Kind kind;
};

// ---- one matcher per kind; each returns the credential at `i` or nothing ----

constexpr std::size_t kPemLine = 40;

std::optional<Found> private_key(std::string_view t, std::size_t i) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    if (!starts_at(t, i, kBegin)) return std::nullopt;
    const std::size_t label_start = i + kBegin.size();
    const std::size_t label_end = t.find("-----", label_start);
    if (label_end == std::string_view::npos || label_end - label_start > 60) return std::nullopt;
    const std::string_view label = t.substr(label_start, label_end - label_start);
    if (label.find("PRIVATE KEY") == std::string_view::npos) return std::nullopt;
    // A key has a body; a header quoted in documentation does not.
    const std::size_t body = label_end + 5;
    const std::size_t end_marker = t.find("-----END", body);
    const std::size_t body_end = end_marker == std::string_view::npos ? t.size() : end_marker;
    // A body line: a long unbroken run of base64 (PEM lines hold 64).
    std::size_t run = 0, longest = 0;
    for (std::size_t k = body; k < body_end && longest < kPemLine; ++k) {
        run = is_b64(t[k]) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    if (longest < kPemLine) return std::nullopt;
    std::size_t end = t.size();
    if (end_marker != std::string_view::npos) {
        const std::size_t close = t.find("-----", end_marker + 8);
        end = close == std::string_view::npos ? t.size() : close + 5;
    }
    return Found{i, end, kPrivateKey};
}

std::optional<Found> aws_key_id(std::string_view t, std::size_t i) {
    static constexpr std::array<std::string_view, 12> kPrefixes = {"AKIA", "ASIA", "ABIA", "ACCA", "AGPA", "AIDA",
                                                                   "AIPA", "ANPA", "ANVA", "AROA", "APKA", "ASCA"};
    if (!word_start(t, i) || t.size() - i < 20) return std::nullopt;
    bool prefix = false;
    for (auto p : kPrefixes) prefix = prefix || starts_at(t, i, p);
    if (!prefix) return std::nullopt;
    for (std::size_t k = i + 4; k < i + 20; ++k)
        if (!is_upper_alnum(t[k])) return std::nullopt;
    if (i + 20 < t.size() && is_alnum(t[i + 20])) return std::nullopt;
    return Found{i, i + 20, kAwsKeyId};
}

std::optional<Found> google_key(std::string_view t, std::size_t i) {
    if (!word_start(t, i) || !starts_at(t, i, "AIza")) return std::nullopt;
    const std::size_t end = run_end(t, i + 4, is_b64url);
    if (end - i != 39) return std::nullopt;
    return Found{i, end, kGoogle};
}

std::optional<Found> github_token(std::string_view t, std::size_t i) {
    if (!word_start(t, i)) return std::nullopt;
    if (starts_at(t, i, "github_pat_")) {
        const std::size_t end = run_end(t, i + 11, [](char c) { return is_alnum(c) || c == '_'; });
        if (end - (i + 11) >= 22) return Found{i, end, kGithub};
        return std::nullopt;
    }
    if (t.size() - i < 4 || t[i + 1] != 'h' || t[i + 3] != '_') return std::nullopt;
    const char k = t[i + 2];
    if (k != 'p' && k != 'o' && k != 'u' && k != 's' && k != 'r') return std::nullopt;
    const std::size_t end = run_end(t, i + 4, is_alnum);
    if (end - (i + 4) < 36) return std::nullopt;
    return Found{i, end, kGithub};
}

std::optional<Found> slack_token(std::string_view t, std::size_t i) {
    if (!word_start(t, i)) return std::nullopt;
    std::size_t start;
    if (starts_at(t, i, "xapp-")) {
        start = i + 5;
    } else if (starts_at(t, i, "xox") && t.size() - i > 4 && t[i + 4] == '-' &&
               one_of_chars(t[i + 3], "abprs")) {
        start = i + 5;
    } else {
        return std::nullopt;
    }
    const std::size_t end = run_end(t, start, [](char c) { return is_alnum(c) || c == '-'; });
    if (end - start < 10 || !mixes_letters_and_digits(t.substr(start, end - start))) return std::nullopt;
    return Found{i, end, kSlack};
}

std::optional<Found> sk_key(std::string_view t, std::size_t i) {
    // Every prefix has a 'k' second ("sk-", "sk_live_", "rk_live_"): most
    // words starting with s or r end here.
    if (i + 1 >= t.size() || t[i + 1] != 'k' || !word_start(t, i)) return std::nullopt;
    if (starts_at(t, i, "sk_live_") || starts_at(t, i, "rk_live_")) {
        const std::size_t end = run_end(t, i + 8, is_alnum);
        if (end - (i + 8) >= 16) return Found{i, end, kStripe};
        return std::nullopt;
    }
    if (!starts_at(t, i, "sk-")) return std::nullopt;
    const std::size_t end = run_end(t, i + 3, is_b64url);
    if (end - (i + 3) < 20) return std::nullopt;
    if (starts_at(t, i, "sk-ant-")) return Found{i, end, kAnthropic};
    if (!mixes_letters_and_digits(t.substr(i + 3, end - i - 3))) return std::nullopt;
    return Found{i, end, kOpenAi};
}

std::optional<Found> jwt(std::string_view t, std::size_t i) {
    if (!word_start(t, i) || !starts_at(t, i, "eyJ")) return std::nullopt;
    std::size_t k = i;
    for (int segment = 0; segment < 3; ++segment) {
        if (segment == 1 && !starts_at(t, k, "eyJ")) return std::nullopt;
        const std::size_t end = run_end(t, k, is_b64url);
        if (end - k < 10) return std::nullopt;
        k = end;
        if (segment < 2) {
            if (k >= t.size() || t[k] != '.') return std::nullopt;
            ++k;
        }
    }
    return Found{i, k, kJwt};
}

// A value's end after its base64 padding: '=' signs that end it, not an
// '=' that goes on into another assignment ("a=b=c").
std::size_t padded_end(std::string_view t, std::size_t start, std::size_t end) {
    if (end == start) return end;
    std::size_t e = end;
    while (e < t.size() && e - end < 2 && t[e] == '=') ++e;
    if (e == end) return end;
    const bool goes_on = e < t.size() && (is_alnum(t[e]) || t[e] == '/' || t[e] == '+' || t[e] == '_' || t[e] == '-');
    return goes_on ? end : e;
}

// A value standing in for a credential rather than being one.
bool placeholder(std::string_view v) {
    if (v.empty()) return true;
    if (one_of_chars(v.front(), "<$%{[(*#")) return true;
    std::string low;
    for (char c : v) low += lower(c);
    static constexpr std::array<std::string_view, 17> kWords = {
        "your", "example", "changeme", "change_me", "change-me", "replace", "placeholder", "dummy", "sample",
        "redacted", "xxxx", "****", "....", "todo", "fixme", "insert", "here"};
    for (auto w : kWords)
        if (low.find(w) != std::string::npos) return true;
    return false;
}

// Code that fetches the value rather than the value: a call
// (getpass("..."), os.environ["X"]) or a dotted name (process.env.API_KEY).
bool code_reference(std::string_view v) {
    if (v.find('(') != std::string_view::npos || v.find('[') != std::string_view::npos) return true;
    if (v.find('.') == std::string_view::npos) return false;
    bool start = true;
    for (char c : v) {
        if (c == '.') {
            if (start) return false;
            start = true;
            continue;
        }
        const bool ident = is_alnum(c) || c == '_' || c == '$';
        if (!ident || (start && is_digit(c))) return false;
        start = false;
    }
    return !start;
}

// At least eight characters that mix letters and digits, or three
// character classes, and neither a placeholder nor code.
bool looks_real(std::string_view v) {
    if (v.size() < 8 || v.size() > 512 || placeholder(v) || code_reference(v)) return false;
    bool lo = false, up = false, dig = false, sym = false;
    for (char c : v) {
        if (c >= 'a' && c <= 'z')
            lo = true;
        else if (c >= 'A' && c <= 'Z')
            up = true;
        else if (is_digit(c))
            dig = true;
        else
            sym = true;
    }
    const int classes = lo + up + dig + sym;
    return ((lo || up) && dig) || classes >= 3;
}

std::optional<Found> bearer(std::string_view t, std::size_t i) {
    if (!word_start(t, i) || !starts_at_nocase(t, i, "bearer")) return std::nullopt;
    std::size_t k = i + 6;
    const std::size_t spaces = run_end(t, k, [](char c) { return c == ' ' || c == '\t'; });
    if (spaces == k) return std::nullopt;
    k = spaces;
    const std::size_t end = padded_end(t, k, run_end(t, k, [](char c) {
        return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/';
    }));
    const std::string_view token = t.substr(k, end - k);
    if (token.size() < 16 || !mixes_letters_and_digits(token) || placeholder(token)) return std::nullopt;
    return Found{k, end, kBearer};
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && starts_at(s, s.size() - suffix.size(), suffix);
}

// The kind a name assigns, or nothing: by how the name ends.
std::optional<Kind> assigned_kind(std::string_view key) {
    using namespace std::string_view_literals;
    for (auto s : {"password"sv, "passwd"sv, "pwd"sv})
        if (ends_with(key, s)) return kPassword;
    for (auto s : {"secret"sv, "secret_key"sv, "private_key"sv})
        if (ends_with(key, s)) return kSecret;
    if (ends_with(key, "token")) return kToken;
    for (auto s : {"api_key"sv, "apikey"sv, "access_key"sv})
        if (ends_with(key, s)) return kApiKey;
    return std::nullopt;
}

// `name = value`, `name: value`, `name => value`, `name := value`, with
// the operator at `i`; the name may be quoted.
std::optional<Found> assignment(std::string_view t, std::size_t i) {
    const char op = t[i];
    if (op == '=' && i > 0 && one_of_chars(t[i - 1], "=!<>")) return std::nullopt;
    std::size_t v = i + 1;
    if (v < t.size() && ((op == '=' && t[v] == '>') || (op == ':' && t[v] == '='))) ++v;
    if (v < t.size() && (t[v] == '=' || (op == ':' && t[v] == '/'))) return std::nullopt;  // "==", URLs
    // The name, read backwards over closing quotes and spaces.
    std::size_t k = i;
    while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
    while (k > 0 && (t[k - 1] == '"' || t[k - 1] == '\'' || t[k - 1] == '`')) --k;
    const std::size_t name_end = k;
    // Every name that assigns a credential ends in d, t, y or n (password,
    // secret, api_key, token): most operators in ordinary text stop here.
    if (k == 0 || !one_of_chars(t[k - 1], "dtynDTYN")) return std::nullopt;
    while (k > 0 && name_end - k < 64 && (is_alnum(t[k - 1]) || t[k - 1] == '_' || t[k - 1] == '-' || t[k - 1] == '.'))
        --k;
    if (k == name_end) return std::nullopt;
    std::array<char, 64> name{};  // the name is at most 64 bytes: lower-cased, '-' and '.' as '_'
    for (std::size_t c = k; c < name_end; ++c) name[c - k] = (t[c] == '-' || t[c] == '.') ? '_' : lower(t[c]);
    const std::string_view key(name.data(), name_end - k);
    const std::optional<Kind> kind = assigned_kind(key);
    if (!kind) return std::nullopt;
    // The value: after spaces and an opening quote, up to a space, a quote
    // or a delimiter.
    v = run_end(t, v, [](char c) { return c == ' ' || c == '\t'; });
    if (v < t.size() && (t[v] == '"' || t[v] == '\'' || t[v] == '`')) ++v;
    const std::size_t end = padded_end(t, v, run_end(t, v, [](char c) {
        return static_cast<unsigned char>(c) > ' ' &&
               !one_of_chars(c, "\"'`,;)]}<>&=");
    }));
    std::string_view value = t.substr(v, end - v);
    if (!value.empty() && value.back() == '.') value.remove_suffix(1);  // the end of a sentence
    // An AWS secret access key: 40 characters of base64 under a name that says so.
    const bool aws_secret_name =
        key.find("secret_access_key") != std::string_view::npos || ends_with(key, "aws_secret_key");
    if (*kind == kApiKey && aws_secret_name && value.size() == 40) {
        bool b64 = true;
        for (char c : value) b64 = b64 && is_b64(c);
        if (b64 && mixes_letters_and_digits(value)) return Found{v, v + value.size(), kAwsSecret};
    }
    if (!looks_real(value)) return std::nullopt;
    return Found{v, v + value.size(), *kind};
}

// The bytes of these cases are the ones kByteClass marks kStartByte.
std::optional<Found> match_at(std::string_view t, std::size_t i) {
    switch (t[i]) {
        case '-': return private_key(t, i);
        case 'A':
            if (auto f = aws_key_id(t, i)) return f;
            return google_key(t, i);
        case 'g': return github_token(t, i);
        case 'x': return slack_token(t, i);
        case 's':
        case 'r': return sk_key(t, i);
        case 'e': return jwt(t, i);
        case 'B':
        case 'b': return bearer(t, i);
        case '=':
        case ':': {
            // A value with a format of its own is named by that format.
            auto f = assignment(t, i);
            if (f && f->begin < t.size() && t[f->begin] != '=' && t[f->begin] != ':')
                if (auto own = match_at(t, f->begin); own && own->begin == f->begin) return own;
            return f;
        }
        default: return std::nullopt;
    }
}

std::uint64_t process_key() {
    static const std::uint64_t key = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return key;
}

}  // namespace

std::span<const SecretKind> kinds() { return kKinds; }

std::uint64_t keyed_hash(std::string_view bytes) {
    // FNV-1a over the bytes, started from the process key, then a final
    // mix (splitmix64) so nearby inputs spread.
    std::uint64_t h = 0xcbf29ce484222325ull ^ process_key();
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 31);
}

namespace {

SecretMatch match_of(std::string_view text, const Found& f) {
    return SecretMatch{f.begin, f.end, &kKinds[f.kind], keyed_hash(text.substr(f.begin, f.end - f.begin))};
}

}  // namespace

std::optional<SecretMatch> match_starting_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const auto f = match_at(text, at);
    if (!f) return std::nullopt;
    return match_of(text, *f);
}

std::vector<SecretMatch> find(std::string_view text) {
    std::vector<SecretMatch> out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t cls = byte_class(text[i]);
        if ((cls & kStartByte) != 0) {
            if (auto f = match_at(text, i)) {
                out.push_back(match_of(text, *f));
                i = f->end > i ? f->end : i + 1;
                continue;
            }
        }
        // Every matcher that a letter or digit calls wants the start of a
        // word, so after a word's first character none of the rest of the
        // word can start a credential: skip it in one go.
        i = (cls & kWordByte) != 0 ? run_end(text, i + 1, is_alnum) : i + 1;
    }
    return out;
}

std::string redact(std::string_view text, std::vector<SecretMatch>* found) {
    const std::vector<SecretMatch> matches = find(text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& m : matches) {
        out.append(text.substr(at, m.begin - at));
        out += "[redacted:";
        out += m.kind->type;
        out += ']';
        at = m.end;
    }
    out.append(text.substr(at));
    if (found != nullptr) found->insert(found->end(), matches.begin(), matches.end());
    return out;
}

}  // namespace tavri::secrets
