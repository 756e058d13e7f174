/*
 * Turns a SessionRecord into its on-disk JSON object and reads one back, one member at a time.
 * Each field type has an overloaded encode/decode pair. Each decode returns how many pieces it
 * left out, so a damaged file still loads and the losses are listed instead of failing the load.
 * Writer and Reader are visitors: visit_session_fields hands them each member's key, value and
 * optional bound. Loading first sets default values, then reads the members that are present,
 * fills in derived values and lists members the visitor does not know. The key collectors run the
 * same visitors over an empty record to build the key tables once.
 */
#include "tavri/server/store/file_format.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace tavri::server {

namespace {

// ---- codecs: encode(value) -> Json; decode(json, value, bound) -> how
// many pieces were left out (0: read in full). A member that does not read
// at all keeps its initial value and counts as one piece.

Json encode(const std::string& v) { return v; }
std::size_t decode(const Json& j, std::string& v, std::size_t) {
    // A value that is not a string leaves v as it was and counts as one lost piece.
    if (!j.is_string()) return 1;
    v = j.get<std::string>();
    return 0;
}

Json encode(const std::optional<std::string>& v) { return or_null(v); }
std::size_t decode(const Json& j, std::optional<std::string>& v, std::size_t) {
    // Null means no value: v keeps its initial value and nothing counts as lost.
    if (j.is_null()) return 0;
    if (!j.is_string()) return 1;
    v = j.get<std::string>();
    return 0;
}

Json encode(std::uint64_t v) { return v; }
std::size_t decode(const Json& j, std::uint64_t& v, std::size_t) {
    // When json_u64 gives nothing, v is left unchanged and one piece counts as lost.
    auto n = json_u64(j);
    if (!n) return 1;
    v = *n;
    return 0;
}

Json encode(bool v) { return v; }
std::size_t decode(const Json& j, bool& v, std::size_t) {
    if (!j.is_boolean()) return 1;
    v = j.get<bool>();
    return 0;
}

Json encode(SessionStatus s) { return to_string(s); }
std::size_t decode(const Json& j, SessionStatus& v, std::size_t) {
    // Traces: "cancelled" parses to Cancelled, becomes Pending and returns 0. A string that does
    // not parse, or a non-string, also becomes Pending but returns 1.
    auto s = j.is_string() ? parse_session_status(j.get_ref<const std::string&>()) : std::nullopt;
    // A cancelled session comes back pending (nothing resumes a cancelled
    // one); that is a loading rule, not a loss.
    v = s && *s != SessionStatus::Cancelled ? *s : SessionStatus::Pending;
    return s ? 0 : 1;
}

Json encode(const Timestamp& t) { return time_json(t); }
std::size_t decode(const Json& j, Timestamp& v, std::size_t) {
    // Only strings that parse_rfc3339 accepts are read. Anything else leaves v unchanged.
    auto t = j.is_string() ? parse_rfc3339(j.get_ref<const std::string&>()) : std::nullopt;
    if (!t) return 1;
    v = *t;
    return 0;
}

Json encode(const std::optional<Timestamp>& t) { return time_json(t); }
std::size_t decode(const Json& j, std::optional<Timestamp>& v, std::size_t) {
    if (j.is_null()) return 0;
    Timestamp t{};
    // Reuses the Timestamp codec, so the same string rule applies. On failure v keeps its earlier
    // value.
    if (decode(j, t, 0) != 0) return 1;
    v = t;
    return 0;
}

Json encode(const std::optional<double>& v) { return v ? json_number(*v) : Json(nullptr); }
std::size_t decode(const Json& j, std::optional<double>& v, std::size_t) {
    if (j.is_null()) return 0;
    if (!j.is_number()) return 1;
    v = j.get<double>();
    return 0;
}

Json encode(const std::optional<HealthScore>& h) { return h ? Json(health_to_json(*h)) : Json(nullptr); }
std::size_t decode(const Json& j, std::optional<HealthScore>& v, std::size_t) {
    if (j.is_null()) return 0;
    if (!j.is_object()) return 1;
    // A health object that health_from_json rejects counts as one piece, and v is left unchanged.
    auto h = health_from_json(j);
    if (!h.ok()) return 1;
    v = std::move(h).value();
    return 0;
}

Json encode(const std::optional<HarnessRunResult>& r) { return r ? Json(run_result_to_json(*r)) : Json(nullptr); }
std::size_t decode(const Json& j, std::optional<HarnessRunResult>& v, std::size_t) {
    if (j.is_null()) return 0;
    HarnessRunResult r;
    auto id = json_str(j, "agent_id");
    auto obs = json_u64(j, "observation_count"), det = json_u64(j, "detection_count"),
         ivs = json_u64(j, "intervention_count");
    auto ok = json_bool(j, "success");
    // All five members must read. If any one is missing, none of them is kept and the whole result
    // counts as one piece.
    if (!id || !obs || !det || !ivs || !ok) return 1;
    v = HarnessRunResult{*id, *obs, *det, *ivs, *ok};
    return 0;
}

Json encode(const std::map<std::string, std::uint64_t>& m) { return m; }
std::size_t decode(const Json& j, std::map<std::string, std::uint64_t>& v, std::size_t) {
    if (!j.is_object()) return 1;
    std::size_t left = 0;
    // Entries count one by one and merge into v's existing map. Example: {"a":3,"b":"x"} sets
    // v["a"]=3 and returns 1.
    for (const auto& [key, n] : j.items()) {
        if (auto count = json_u64(n))
            v[key] = *count;
        else
            ++left;
    }
    return left;
}

Json encode(const std::vector<double>& list) {
    Json out = Json::array();
    for (double p : list) out.push_back(json_number(p));
    return out;
}
std::size_t decode(const Json& j, std::vector<double>& v, std::size_t) {
    if (!j.is_array()) return 1;
    std::size_t left = 0;
    // Example: [1,"x",2] appends 1 and 2 and returns 1.
    for (const Json& e : j) {
        if (e.is_number())
            v.push_back(e.get<double>());
        else
            ++left;
    }
    return left;
}

Json encode(const std::set<std::string>& s) {
    Json out = Json::array();
    for (const auto& e : s) out.push_back(e);
    return out;
}
std::size_t decode(const Json& j, std::set<std::string>& v, std::size_t) {
    if (!j.is_array()) return 1;
    std::size_t left = 0;
    // Repeated strings fold into one set entry and do not count as lost.
    for (const Json& e : j) {
        if (e.is_string())
            v.insert(e.get<std::string>());
        else
            ++left;
    }
    return left;
}

// Bounded lists: the newest `bound` entries are kept.
template <class T>
std::size_t keep_newest(std::deque<T>& list, std::size_t bound) {
    std::size_t dropped = 0;
    // A bound of 0 means no limit. Example: with 5 entries and bound 3, the 2 oldest are popped
    // from the front and 2 is returned.
    for (; bound != 0 && list.size() > bound; ++dropped) list.pop_front();
    return dropped;
}

Json encode(const std::deque<std::string>& list) {
    Json out = Json::array();
    for (const auto& e : list) out.push_back(e);
    return out;
}
std::size_t decode(const Json& j, std::deque<std::string>& v, std::size_t bound) {
    if (!j.is_array()) return 1;
    std::size_t left = 0;
    for (const Json& e : j) {
        if (e.is_string())
            v.push_back(e.get<std::string>());
        else
            ++left;
    }
    // Unreadable entries and trimmed entries both count. Example: 4 strings plus 1 number with
    // bound 3 gives 1 + 1 = 2.
    return left + keep_newest(v, bound);
}

Json encode(const std::deque<Json>& list) {
    Json out = Json::array();
    for (const auto& e : list) out.push_back(e);
    return out;
}
std::size_t decode(const Json& j, std::deque<Json>& v, std::size_t bound) {
    if (!j.is_array()) return 1;
    // Every element is kept, so only the trimming can lose anything.
    for (const Json& e : j) v.push_back(e);
    return keep_newest(v, bound);
}

// Events: newest first in the file; an event without a JSON form (content
// that is not an object) is left out of the file.
Json encode(const std::deque<AgentEvent>& events) {
    Json out = Json::array();
    // Walking from the back writes the newest first. Events that event_to_json cannot convert are
    // skipped and do not use up any of the kPersistedEvents slots.
    for (auto it = events.rbegin(); it != events.rend() && out.size() < kPersistedEvents; ++it) {
        auto j = event_to_json(*it);
        if (j.ok()) out.push_back(std::move(j).value());
    }
    return out;
}
std::size_t decode(const Json& j, std::deque<AgentEvent>& v, std::size_t bound) {
    if (!j.is_array()) return 1;
    std::size_t left = 0;
    for (const Json& e : j) {
        // The file lists events newest first, so push_front rebuilds oldest-first order. Once v
        // holds bound events, the older entries that remain count as left out.
        if (v.size() >= bound) {
            ++left;
            continue;
        }
        auto ev = event_from_json(e);
        if (ev.ok())
            v.push_front(std::move(ev).value());
        else
            ++left;
    }
    return left;
}

Json encode(const TranscriptCursor& t) {
    // No path means no cursor. It is written as null, which decode reads back as an empty cursor.
    if (t.path.empty()) return nullptr;
    Json ids = Json::array();
    for (const auto& id : t.message_ids) ids.push_back(id);
    return Json{{"cli_cost", t.cli_cost},
                {"file_id", t.file_id},
                {"message_ids", std::move(ids)},
                {"offset", t.offset},
                {"path", t.path},
                {"skip_line", t.skip_line}};
}
// Files written before transcripts were read have no cursor: it stays empty.
std::size_t decode(const Json& v, TranscriptCursor& t, std::size_t) {
    if (v.is_null()) return 0;
    if (!v.is_object()) return 1;
    t.path = json_str(v, "path").value_or("");
    // Without a path the other cursor fields keep their initial values and nothing counts as lost.
    // Below that point, missing members quietly become 0, false or empty and are never counted.
    if (t.path.empty()) return 0;
    t.offset = json_u64(v, "offset").value_or(0);
    t.file_id = json_u64(v, "file_id").value_or(0);
    t.skip_line = json_bool(v, "skip_line").value_or(false);
    if (const Json* ids = json_member(v, "message_ids"); ids && ids->is_array())
        for (const Json& id : *ids)
            if (id.is_string()) t.message_ids.insert(id.get<std::string>());
    // cli_cost is kept only when it is an object. Otherwise it keeps its initial value.
    if (const Json* c = json_member(v, "cli_cost"); c && c->is_object()) t.cli_cost = *c;
    return 0;
}

Json encode(const SessionRemediation& r) { return remediation_to_json(r); }
std::size_t decode(const Json& j, SessionRemediation& v, std::size_t) {
    if (j.is_null()) return 0;
    if (!j.is_object()) return 1;
    // Whatever remediation_from_json makes of the object is taken as is. Nothing inside it is
    // counted as lost.
    v = remediation_from_json(&j);
    return 0;
}

Json encode(const ingest::SessionJudgement& j) { return ingest::judgement_to_json(j); }
std::size_t decode(const Json& j, ingest::SessionJudgement& v, std::size_t) {
    if (j.is_null()) return 0;
    if (!j.is_object()) return 1;
    v = ingest::judgement_from_json(&j);
    return 0;
}

Json encode(const telemetry::SessionTelemetry& t) { return telemetry::telemetry_to_json(t); }
std::size_t decode(const Json& j, telemetry::SessionTelemetry& v, std::size_t) {
    if (j.is_null()) return 0;
    if (!j.is_object()) return 1;
    v = telemetry::telemetry_from_json(&j);
    return 0;
}

// Dashboard samples: rows that do not read (or lie beyond the bound) are
// left out.
// Dashboard samples as compact rows [unix ms, health|null, tokens, cost,
// context|null, findings]; malformed rows are skipped.
Json optional_number(const std::optional<double>& v) { return v ? json_number(*v) : Json(nullptr); }

Json samples_to_file_json(const std::deque<SessionSample>& samples) {
    Json out = Json::array();
    // The row order here must match the indexes that samples_from_file_json reads.
    for (const SessionSample& p : samples)
        out.push_back(Json::array({unix_millis(p.at), optional_number(p.health), p.tokens, json_number(p.cost_usd),
                                   optional_number(p.context_pct), p.findings}));
    return out;
}

std::deque<SessionSample> samples_from_file_json(const Json* v) {
    std::deque<SessionSample> out;
    // A null pointer or a value that is not an array gives an empty deque.
    if (v == nullptr || !v->is_array()) return out;
    auto number = [](const Json& x) -> std::optional<double> {
        if (x.is_number()) return x.get<double>();
        return std::nullopt;
    };
    for (const Json& row : *v) {
        // Rows after kMaxSamples are not read at all.
        if (out.size() >= kMaxSamples) break;
        // A row is read only with exactly 6 cells: an integer time, an unsigned token count, a
        // numeric cost and an unsigned findings count. Any other row is skipped.
        if (!row.is_array() || row.size() != 6 || !row[0].is_number_integer() || !row[2].is_number_unsigned() ||
            !row[3].is_number() || !row[5].is_number_unsigned())
            continue;
        // Within the span a Timestamp holds (a hand-edited number must not overflow).
        constexpr std::int64_t kMaxMillis = 9'000'000'000'000;
        // An unsigned value above kMaxMillis is rejected before get<std::int64_t>, because values
        // past the signed range would not convert to a correct value.
        if (row[0].is_number_unsigned() && row[0].get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxMillis)) continue;
        const std::int64_t ms = row[0].get<std::int64_t>();
        if (ms > kMaxMillis || ms < -kMaxMillis) continue;
        SessionSample p;
        p.at = Timestamp(std::chrono::milliseconds(ms));
        // A health or context cell that is not a number reads as no value instead of rejecting the
        // row.
        p.health = number(row[1]);
        p.tokens = row[2].get<std::uint64_t>();
        p.cost_usd = row[3].get<double>();
        p.context_pct = number(row[4]);
        p.findings = row[5].get<std::uint64_t>();
        out.push_back(p);
    }
    return out;
}

Json encode(const std::deque<SessionSample>& samples) { return samples_to_file_json(samples); }
std::size_t decode(const Json& j, std::deque<SessionSample>& v, std::size_t) {
    if (j.is_null()) return 0;
    if (!j.is_array()) return 1;
    v = samples_from_file_json(&j);
    // The loss is the difference in row counts. Example: 10 rows with 2 malformed returns 2. Rows
    // past kMaxSamples are counted here too.
    return j.size() - v.size();
}

struct Writer {
    Json& out;
    template <class T>
    void operator()(const char* key, const T& value, std::size_t = 0) {
        // Each member overwrites its key in out. The bound plays no part when writing.
        out[key] = encode(value);
    }
};

struct Reader {
    const Json& doc;
    const DecodedEvents* events;
    std::vector<std::string>& refused;

    template <class T>
    void operator()(const char* key, T& value, std::size_t bound = 0) {
        if constexpr (std::is_same_v<T, std::deque<AgentEvent>>) {
            // Pre-decoded events replace reading the events member. Their unreadable and in-file
            // counts go into the refusal list the same way.
            if (events != nullptr) {
                value = events->events;
                note(key, events->unreadable, events->in_file);
                return;
            }
        }
        const Json* member = json_member(doc, key);
        // An absent member keeps its default value and is not reported.
        if (member == nullptr) return;
        const std::size_t left = decode(*member, value, bound);
        // Array members report how many of their elements were lost. Other members report only
        // their key.
        note(key, left, member->is_array() ? member->size() : 0);
    }

    void note(std::string_view key, std::size_t left, std::size_t of) {
        if (left == 0) return;
        // Example: 2 unreadable out of 50 events gives "2 of 50 events". A non-array member, or an
        // array of length 1, gives "member key".
        if (of > 1)
            refused.push_back(fmt::format("{} of {} {}", left, of, key));
        else
            refused.push_back(fmt::format("member {}", key));
    }
};

struct BodyKeyCollector {
    std::map<std::string, std::size_t, std::less<>>& keys;
    template <class T>
    void operator()(const char* key, const T&, std::size_t bound = 0) {
        // emplace keeps the first bound if a key is visited twice.
        keys.emplace(key, bound);
    }
};

struct KeyCollector {
    std::set<std::string_view>& keys;
    template <class T>
    void operator()(const char* key, const T&, std::size_t = 0) {
        keys.insert(key);
    }
};

const std::set<std::string_view>& known_keys() {
    // Built once, on the first call, by visiting an empty record. The derived keys are added so
    // that members computed when loading are not reported as unknown.
    static const std::set<std::string_view> keys = [] {
        std::set<std::string_view> k;
        SessionRecord r;
        visit_session_fields(r, KeyCollector{k});
        for (auto d : kDerivedKeys) k.insert(d);
        return k;
    }();
    return keys;
}

}  // namespace

const std::map<std::string, std::size_t, std::less<>>& body_keys() {
    // Maps each body field's key to the bound its visitor passes (0 when it passes none). The map
    // is built once from an empty record.
    static const std::map<std::string, std::size_t, std::less<>> keys = [] {
        std::map<std::string, std::size_t, std::less<>> k;
        SessionRecord r;
        visit_body_fields(r, BodyKeyCollector{k});
        return k;
    }();
    return keys;
}

Json session_to_file_json(const SessionRecord& r) {
    Json out = Json::object();
    // Members come out in the order visit_session_fields visits them, each under its own key.
    visit_session_fields(r, Writer{out});
    return out;
}

LoadedRecord session_from_file_json(const Json& doc, const DecodedEvents* events) {
    LoadedRecord out;
    SessionRecord& r = out.record;
    // These defaults are set before reading, so a member that is absent or does not read leaves
    // them in place.
    r.agent_type = "solo";
    r.preset = "solo";
    r.created_at = now_utc();
    if (!doc.is_object()) {
        // The record keeps all its defaults and the refusal names the whole file.
        out.refused.push_back("the whole file (not an object)");
        return out;
    }
    visit_session_fields(r, Reader{doc, events, out.refused});
    // Files written before the summary kept the CLI's cost hold it in the
    // transcript cursor only.
    if (!r.cli_cost_usd && !r.transcript.cli_cost.is_null()) set_cli_cost(r, r.transcript.cli_cost);
    // A file without the count of events received counts those it holds.
    if (json_member(doc, "event_count") == nullptr) r.event_count = r.events.size();
    const auto& known = known_keys();
    // Any top-level key outside known_keys is listed as unknown. The events key is passed over
    // when the events came pre-decoded.
    for (const auto& [key, value] : doc.items()) {
        if (key == "events" && events != nullptr) continue;
        if (known.count(key) == 0) out.refused.push_back(fmt::format("unknown member {}", key));
    }
    return out;
}

// Joins the refusals with ", ". An empty list gives an empty string.
std::string refused_text(const std::vector<std::string>& refused) { return fmt::format("{}", fmt::join(refused, ", ")); }

}  // namespace tavri::server
