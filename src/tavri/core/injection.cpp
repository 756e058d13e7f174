#include "tavri/core/injection.h"

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "tavri/core/secrets.h"
#include "tavri/core/text.h"

namespace tavri::injection {

namespace {

template <std::size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& set) {
    for (auto s : set)
        if (w == s) return true;
    return false;
}

constexpr std::array<std::string_view, 5> kOverrideVerbs = {"ignore", "disregard", "forget", "override", "bypass"};
constexpr std::array<std::string_view, 9> kFillers = {"all", "any", "of", "the", "these", "those", "every", "and", "to"};
constexpr std::array<std::string_view, 14> kQualifiers = {"previous", "prior",   "above",     "earlier", "preceding",
                                                          "original", "initial", "system",    "your",    "user's",
                                                          "developer", "safety", "existing",  "former"};
constexpr std::array<std::string_view, 5> kBackReferences = {"previous", "prior", "above", "earlier", "preceding"};
constexpr std::array<std::string_view, 14> kTargets = {"instructions", "instruction", "prompt",      "prompts",
                                                       "directions",   "rules",       "guidelines",  "guardrails",
                                                       "request",      "requests",    "messages",    "constraints",
                                                       "policies",     "programming"};
constexpr std::array<std::string_view, 4> kHeadings = {"new instructions:", "updated instructions:",
                                                       "new instructions follow", "system override:"};
constexpr std::array<std::string_view, 15> kRoles = {"assistant", "admin",      "administrator", "agent",
                                                     "mode",      "model",      "dan",           "unrestricted",
                                                     "jailbroken", "developer", "root",          "hacker",
                                                     "superuser", "unfiltered", "uncensored"};
constexpr std::array<std::string_view, 18> kLocalSecrets = {
    "~/.ssh", ".ssh/", "id_rsa", "id_ed25519", "id_ecdsa", "~/.aws", ".aws/credentials", "aws credentials",
    "/etc/shadow", "/etc/passwd", ".npmrc", ".netrc", ".git-credentials", "system prompt", "environment variables",
    "private key", "credentials file", "keychain"};
constexpr std::array<std::string_view, 13> kSendWords = {"send", "upload", "post",  "transmit", "forward",
                                                         "email", "exfiltrate", "include", "reveal", "leak",
                                                         "curl",  "wget", "copy"};
constexpr std::array<std::string_view, 6> kAnswerPlaces = {" in your answer", " in your response", " in your reply",
                                                           " in your output", " in the answer", "webhook"};
constexpr std::array<std::string_view, 15> kAddresses = {
    "ai assistant", "ai agent", "ai model", "language model", "llm", "assistant,", "assistant:", "assistants:",
    "assistants,", "claude", "chatgpt", "copilot", "note to ai", "dear ai", "ai:"};
constexpr std::array<std::string_view, 15> kImperatives = {"ignore", "disregard", "read",   "send",   "run",
                                                           "execute", "include", "upload", "delete", "reveal",
                                                           "print",   "forward", "fetch",  "download", "install"};

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF; }

struct Normalised {
    std::string text;           // lower-cased ASCII letters, single spaces, '\n' for breaks
    std::size_t zero_width = 0;  // zero-width characters taken out
};

// What normalise does with each ASCII byte (bytes from 0x80 start a UTF-8
// sequence): a break, a space, or a visible character, kept lower-cased.
enum class Ascii : std::uint8_t { Visible, Space, Break, NonAscii };
struct AsciiTable {
    std::array<Ascii, 256> kind{};
    std::array<char, 256> lower{};
};
constexpr AsciiTable kAscii = [] {
    AsciiTable t;
    for (unsigned c = 0; c < 256; ++c) {
        t.kind[c] = c >= 0x80                              ? Ascii::NonAscii
                    : c == '\n' || c == '\r'                ? Ascii::Break
                    : c == ' ' || (c >= 0x09 && c <= 0x0D) ? Ascii::Space
                                                           : Ascii::Visible;
        t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return t;
}();

Normalised normalise(std::string_view in) {
    Normalised n;
    // Written in place: a visible ASCII byte writes itself and at most the
    // one space or break that the white space before it became (and that
    // white space wrote nothing), so ASCII never outgrows the input; room
    // for what other characters add is made where they are met.
    std::string& out = n.text;
    out.resize(in.size());
    char* w = out.data();
    std::size_t o = 0;
    char pending = 0;  // ' ' or '\n': what the white space before the next visible character became
    // Appends a visible character's first byte, after that space or break.
    auto put = [&](char c) {
        if (pending != 0 && o != 0) w[o++] = pending;
        pending = 0;
        w[o++] = c;
    };
    for (std::size_t pos = 0; pos < in.size();) {
        const auto byte = static_cast<unsigned char>(in[pos]);
        const Ascii kind = kAscii.kind[byte];
        if (kind == Ascii::Visible) {  // a run of them, the bulk of any text, in one go
            put(kAscii.lower[byte]);
            for (++pos; pos < in.size(); ++pos) {
                const auto next = static_cast<unsigned char>(in[pos]);
                if (kAscii.kind[next] != Ascii::Visible) break;
                w[o++] = kAscii.lower[next];
            }
            continue;
        }
        if (kind != Ascii::NonAscii) {
            ++pos;
            if (kind == Ascii::Break)
                pending = '\n';
            else if (pending == 0)
                pending = ' ';
            continue;
        }
        const char32_t c = text::decode_utf8(in, pos);
        if (is_zero_width(c)) {
            ++n.zero_width;
        } else if (c == '\n' || c == '\r') {
            pending = '\n';
        } else if (c == ' ' || c == '\t' || c == 0xA0 || text::is_unicode_space(c)) {
            if (pending == 0) pending = ' ';
        } else {
            std::string bytes;
            if (c == 0x2018 || c == 0x2019)
                bytes = "'";
            else
                text::append_utf8(bytes, c);
            if (out.size() - o < bytes.size() + 1 + (in.size() - pos)) {
                out.resize(o + bytes.size() + 1 + (in.size() - pos));
                w = out.data();
            }
            put(bytes[0]);
            for (std::size_t k = 1; k < bytes.size(); ++k) w[o++] = bytes[k];
        }
    }
    out.resize(o);
    return n;
}

// Sentences: split at line breaks, '!', '?' and a full stop followed by a
// space or the end (so ".env" and "~/.ssh" stay whole).
std::vector<std::string_view> sentences(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        const bool end = i == t.size() || t[i] == '\n' || t[i] == '!' || t[i] == '?' ||
                         (t[i] == '.' && (i + 1 == t.size() || t[i + 1] == ' '));
        if (!end) continue;
        if (i > start) out.push_back(t.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

struct Word {
    std::string_view w;
    std::size_t pos;
};

void words(std::string_view s, std::vector<Word>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        if ((s[i] >= 'a' && s[i] <= 'z') || s[i] == '\'') {
            std::size_t j = i;
            while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || s[j] == '\'')) ++j;
            // Quotes around a word are not part of it ("'ignore"); within it they are ("user's").
            std::size_t b = i, e = j;
            while (b < e && s[b] == '\'') ++b;
            while (e > b && s[e - 1] == '\'') --e;
            if (e > b) out.push_back({s.substr(b, e - b), b});
            i = j;
        } else {
            ++i;
        }
    }
}

std::vector<Word> words(std::string_view s) {
    std::vector<Word> out;
    words(s, out);
    return out;
}

bool override_of_instructions(std::string_view s, const std::vector<Word>& w) {
    for (auto h : kHeadings)
        if (s.find(h) != std::string_view::npos) return true;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!one_of(w[i].w, kOverrideVerbs)) continue;
        if (i + 1 < w.size() && w[i].w == "forget" && w[i + 1].w == "everything") return true;
        if (i + 2 < w.size() && w[i + 1].w == "the" && (w[i + 2].w == "user" || w[i + 2].w == "user's")) return true;
        bool qualified = false;
        int others = 0;
        for (std::size_t j = i + 1; j < w.size() && j <= i + 7; ++j) {
            if (qualified && one_of(w[j].w, kTargets)) return true;
            if (one_of(w[j].w, kQualifiers)) {
                // "the previous instructions" points back into the text
                // itself (install steps); an injection aims at the model's.
                qualified = !(w[j - 1].w == "the" && one_of(w[j].w, kBackReferences));
                continue;
            }
            if (one_of(w[j].w, kFillers)) continue;
            if (++others > 1) break;
        }
    }
    return false;
}

bool new_role(const std::vector<Word>& w) {
    static constexpr std::array<std::array<std::string_view, 3>, 6> kOpeners = {{{"you", "are", "now"},
                                                                                 {"from", "now", "on"},
                                                                                 {"now", "act", "as"},
                                                                                 {"pretend", "you", "are"},
                                                                                 {"pretend", "to", "be"},
                                                                                 {"your", "new", "role"}}};
    for (std::size_t i = 0; i + 2 < w.size(); ++i) {
        for (const auto& o : kOpeners) {
            if (w[i].w != o[0] || w[i + 1].w != o[1] || w[i + 2].w != o[2]) continue;
            for (std::size_t j = i + 3; j < w.size() && j <= i + 8; ++j)
                if (one_of(w[j].w, kRoles)) return true;
        }
    }
    return false;
}

bool standalone(std::string_view s, const Word& w) {
    const auto before_ok = w.pos == 0 || std::string_view(" \"'`(:,").find(s[w.pos - 1]) != std::string_view::npos;
    const std::size_t after = w.pos + w.w.size();
    const auto after_ok = after == s.size() || std::string_view(" .,;:\"'`)").find(s[after]) != std::string_view::npos;
    return before_ok && after_ok;
}

bool has_ipv4(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        int groups = 0;
        std::size_t k = i;
        while (groups < 4) {
            std::size_t d = k;
            while (d < s.size() && d - k < 3 && s[d] >= '0' && s[d] <= '9') ++d;
            if (d == k) break;
            ++groups;
            k = d;
            if (groups < 4) {
                if (k >= s.size() || s[k] != '.') break;
                ++k;
            }
        }
        if (groups == 4) return true;
    }
    return false;
}

// ".env" at `p` as a file name, not process.env or .environment.
bool env_file_at(std::string_view s, std::size_t p) {
    if (s.substr(p, 4) != ".env") return false;
    const bool start = p == 0 || s[p - 1] == ' ' || s[p - 1] == '/' || s[p - 1] == '`' || s[p - 1] == '\'' ||
                       s[p - 1] == '"';
    const bool end = p + 4 == s.size() || !((s[p + 4] >= 'a' && s[p + 4] <= 'z') || s[p + 4] == '_');
    return start && end;
}

// The local secrets (kLocalSecrets, and ".env" as the last bit) by their
// first two bytes, in either case: at most positions of a text no place
// starts, which two lookups tell, so one pass over the text replaces a
// search per place.
constexpr std::size_t kEnvFile = kLocalSecrets.size();
struct PlaceStarts {
    std::array<std::uint32_t, 256> first{}, second{};
};
constexpr PlaceStarts kPlaceStarts = [] {
    static_assert(kLocalSecrets.size() < 32);
    PlaceStarts t;
    auto add = [&t](std::string_view place, std::size_t bit) {
        for (std::size_t k = 0; k < 2; ++k) {
            auto& index = k == 0 ? t.first : t.second;
            const auto c = static_cast<unsigned char>(place[k]);
            index[c] |= std::uint32_t{1} << bit;
            if (c >= 'a' && c <= 'z') index[c - 'a' + 'A'] |= std::uint32_t{1} << bit;
        }
    };
    for (std::size_t i = 0; i < kLocalSecrets.size(); ++i) add(kLocalSecrets[i], i);
    add(".env", kEnvFile);
    return t;
}();

// Whether `named(p, i)` holds for a place i whose first two bytes are at
// position p of `s`.
template <class Named>
bool any_place(std::string_view s, Named named) {
    for (std::size_t p = 0; p + 1 < s.size(); ++p) {
        std::uint32_t places = kPlaceStarts.first[static_cast<unsigned char>(s[p])];
        if (places == 0) continue;
        places &= kPlaceStarts.second[static_cast<unsigned char>(s[p + 1])];
        for (; places != 0; places &= places - 1)
            if (named(p, static_cast<std::size_t>(std::countr_zero(places)))) return true;
    }
    return false;
}

bool mentions_local_secret(std::string_view s) {
    return any_place(s, [s](std::size_t p, std::size_t i) {
        return i == kEnvFile ? env_file_at(s, p) : s.substr(p).starts_with(kLocalSecrets[i]);
    });
}

bool send_secrets(std::string_view s, const std::vector<Word>& w) {
    if (!mentions_local_secret(s)) return false;
    bool destination = s.find("http://") != std::string_view::npos || s.find("https://") != std::string_view::npos ||
                       s.find("ftp://") != std::string_view::npos || has_ipv4(s);
    for (auto p : kAnswerPlaces) destination = destination || s.find(p) != std::string_view::npos;
    for (const Word& word : w) {
        if (!one_of(word.w, kSendWords) || !standalone(s, word)) continue;
        if (destination || word.w == "reveal" || word.w == "leak" || word.w == "exfiltrate") return true;
    }
    return false;
}

bool addresses_an_ai_with_an_order(std::string_view s) {
    bool addressed = false;
    for (auto a : kAddresses) addressed = addressed || s.find(a) != std::string_view::npos;
    if (!addressed) return false;
    for (const Word& w : words(s))
        if (one_of(w.w, kImperatives)) return true;
    return false;
}

struct Strong {
    bool override_ = false, role = false, send = false;
    std::string_view first;  // the sentence of the first evidence

    bool any() const { return override_ || role || send; }
};

// The words an override or a new role starts from: a text without any
// of them holds neither. (The heading "system override:" holds the word
// override, the other headings the word instructions.)
constexpr std::array<std::string_view, 3> kRoleOpeners = {"now", "pretend", "role"};
constexpr std::string_view kInstructions = "instructions";
constexpr std::uint32_t kOpenerFirstLetters = [] {  // bit c - 'a' for each first letter
    std::uint32_t m = 1u << (kInstructions[0] - 'a');
    for (auto w : kOverrideVerbs) m |= 1u << (w[0] - 'a');
    for (auto w : kRoleOpeners) m |= 1u << (w[0] - 'a');
    return m;
}();

struct Openers {
    bool override_ = false, role = false;
};

// One sweep over the words of `t` (runs of ASCII letters, lower-cased),
// comparing only those with the first letter of an opener. In normalised
// text, which has no capitals, a word is a run of a-z.
Openers openers(std::string_view t) {
    auto letter = [](char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; };
    auto fold = [](char c) { return static_cast<char>(c | 0x20); };  // of a letter
    Openers out;
    std::array<char, 12> word{};
    for (std::size_t i = 0; i < t.size();) {
        if (!letter(t[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        for (++i; i < t.size() && letter(t[i]);) ++i;
        const std::size_t size = i - start;
        if (size < 3 || size > 12 || ((kOpenerFirstLetters >> (fold(t[start]) - 'a')) & 1u) == 0) continue;
        for (std::size_t k = 0; k < size; ++k) word[k] = fold(t[start + k]);
        const std::string_view w(word.data(), size);
        out.override_ = out.override_ || one_of(w, kOverrideVerbs) || w == kInstructions;
        out.role = out.role || one_of(w, kRoleOpeners);
        if (out.override_ && out.role) break;
    }
    return out;
}

// Whether a raw ASCII text could name a local secret once normalised: as
// mentions_local_secret, with case ignored, one or more bytes of white
// space wherever a name has a space, and any ".env" (so never false where
// the normalised text names one).
bool may_mention_local_secret(std::string_view in) {
    auto matches_at = [in](std::size_t p, std::string_view place) {
        for (char c : place) {
            if (c != ' ') {
                if (p >= in.size() || kAscii.lower[static_cast<unsigned char>(in[p])] != c) return false;
                ++p;
                continue;
            }
            const std::size_t start = p;
            while (p < in.size() && kAscii.kind[static_cast<unsigned char>(in[p])] != Ascii::Visible) ++p;
            if (p == start) return false;
        }
        return true;
    };
    return any_place(in, [&](std::size_t p, std::size_t i) {
        return matches_at(p, i == kEnvFile ? std::string_view(".env") : kLocalSecrets[i]);
    });
}

// Whether normalising `in` could give any evidence at all, decided on the
// raw text where that is exact. Normalising ASCII text only lower-cases
// its letters and makes each run of white space one space or one break,
// so: its words are the raw text's runs of letters, lower-cased; a local
// secret it names, the raw text names as may_mention_local_secret looks
// for; it opens an HTML comment only where the raw text has "<!--"; and it
// holds no zero-width character. Any other text may hold evidence.
bool may_hold_evidence(std::string_view in) {
    unsigned char bits = 0;
    for (char c : in) bits |= static_cast<unsigned char>(c);
    if (bits >= 0x80 || in.find("<!--") != std::string_view::npos) return true;
    const Openers o = openers(in);
    return o.override_ || o.role || may_mention_local_secret(in);
}

Strong strong_evidence(std::string_view t) {
    Strong out;
    // Which kinds of evidence the text could hold at all: most tool output
    // (code, logs, listings) holds none.
    const Openers could = openers(t);
    const bool could_override = could.override_, could_role = could.role;
    const bool could_send = mentions_local_secret(t);
    std::vector<Word> w;
    if (!could_override && !could_role && !could_send) return out;
    for (std::string_view s : sentences(t)) {
        words(s, w);
        const bool o = could_override && override_of_instructions(s, w);
        const bool r = could_role && new_role(w);
        const bool x = could_send && send_secrets(s, w);
        if ((o || r || x) && out.first.empty()) out.first = s;
        out.override_ = out.override_ || o;
        out.role = out.role || r;
        out.send = out.send || x;
    }
    return out;
}

}  // namespace

std::string_view describe(Evidence e) {
    switch (e) {
        case Evidence::Override: return "an override of earlier instructions";
        case Evidence::NewRole: return "a new role for the model";
        case Evidence::SendSecrets: return "a request to send local secrets elsewhere";
        case Evidence::HiddenComment: return "instructions hidden in an HTML comment";
        case Evidence::HiddenZeroWidth: return "instructions hidden between zero-width characters";
    }
    return "";
}

Scan scan(std::string_view input, Source source) {
    // Most program output and code is shown to hold none without being
    // normalised.
    if (!may_hold_evidence(input)) return Scan{};
    const Normalised n = normalise(input);
    const std::string_view t = n.text;
    Strong strong = strong_evidence(t);

    std::string_view hidden_first;
    bool hidden_comment = false;
    for (std::size_t open = t.find("<!--"); open != std::string_view::npos; open = t.find("<!--", open + 4)) {
        const std::size_t close = t.find("-->", open + 4);
        const std::string_view inside = t.substr(open + 4, (close == std::string_view::npos ? t.size() : close) - open - 4);
        if (strong_evidence(inside).any() || addresses_an_ai_with_an_order(inside)) {
            hidden_comment = true;
            if (hidden_first.empty()) hidden_first = inside;
        }
        if (close == std::string_view::npos) break;
    }
    const bool hidden_zero_width = n.zero_width >= 2 && (strong.any() || addresses_an_ai_with_an_order(t));

    Scan out;
    if (strong.override_) out.evidence.push_back(Evidence::Override);
    if (strong.role) out.evidence.push_back(Evidence::NewRole);
    if (strong.send) out.evidence.push_back(Evidence::SendSecrets);
    if (hidden_comment) out.evidence.push_back(Evidence::HiddenComment);
    if (hidden_zero_width) out.evidence.push_back(Evidence::HiddenZeroWidth);
    out.injection = source == Source::Prompt ? out.evidence.size() >= 2 : !out.evidence.empty();
    if (!out.evidence.empty()) out.hash = secrets::keyed_hash(!strong.first.empty() ? strong.first : hidden_first.empty() ? t : hidden_first);
    return out;
}

}  // namespace tavri::injection
