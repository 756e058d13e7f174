/*
 * Converts a session's remediation record to and from its persisted JSON form. remediation_to_json
 * writes the block (or null), the delivered and pending lists in order, and the last_given map.
 * remediation_from_json reads it back leniently: any missing or mistyped piece takes its default
 * instead of failing. The lists are trimmed to their caps while loading, keeping the newest
 * entries.
 */
#include "tavri/server/store/remediation_record.h"

#include <utility>

namespace tavri::server {

namespace {

// A missing or unparseable time gives the default Timestamp rather than an error.
Timestamp time_of(const Json& v, std::string_view key) {
    if (auto t = json_str(v, key))
        if (auto parsed = parse_rfc3339(*t)) return *parsed;
    return Timestamp{};
}

// Gives an empty string when json_str finds no text under the key.
std::string text_of(const Json& v, std::string_view key) { return json_str(v, key).value_or(""); }

}  // namespace

Json delivered_json(const DeliveredIntervention& d) {
    return Json{{"at", time_json(d.at)},         {"hook", d.hook},       {"tool", d.tool},
                {"strategy", d.strategy},        {"category", d.category}, {"intervention", d.intervention},
                {"kind", d.kind},                {"text", d.text}};
}

// raised_mono is not written, so a block read back from a file starts with it unset.
Json block_json(const std::optional<RemediationBlock>& b) {
    if (!b) return nullptr;
    return Json{{"since", time_json(b->since)},
                {"strategy", b->strategy},
                {"category", b->category},
                {"intervention", b->intervention},
                {"reason", b->reason},
                {"tool", or_null(b->tool)},
                {"outbound", b->outbound}};
}

Json remediation_to_json(const SessionRemediation& r) {
    Json delivered = Json::array();
    for (const auto& d : r.delivered) delivered.push_back(delivered_json(d));
    Json pending = Json::array();
    for (const auto& p : r.pending)
        pending.push_back(Json{{"strategy", p.strategy},
                               {"category", p.category},
                               {"intervention", p.intervention},
                               {"text", p.text}});
    return Json{{"block", block_json(r.block)},
                {"delivered", std::move(delivered)},
                {"last_given", r.last_given},
                {"pending", std::move(pending)}};
}

// A null pointer or a non-object value gives an empty record, which is how a session file without
// a "remediation" member loads.
SessionRemediation remediation_from_json(const Json* v) {
    SessionRemediation r;
    if (v == nullptr || !v->is_object()) return r;
    if (const Json* list = json_member(*v, "delivered"); list && list->is_array()) {
        for (const Json& e : *list) {
            // Elements that are not objects are skipped silently instead of rejecting the whole
            // list.
            if (!e.is_object()) continue;
            DeliveredIntervention d;
            d.at = time_of(e, "at");
            d.hook = text_of(e, "hook");
            d.tool = text_of(e, "tool");
            d.strategy = text_of(e, "strategy");
            d.category = text_of(e, "category");
            d.intervention = text_of(e, "intervention");
            d.kind = text_of(e, "kind");
            d.text = text_of(e, "text");
            r.delivered.push_back(std::move(d));
            // The list is oldest first, so dropping from the front keeps the newest. For example,
            // 150 stored entries leave the last 100.
            if (r.delivered.size() > kMaxDeliveredInterventions) r.delivered.pop_front();
        }
    }
    if (const Json* b = json_member(*v, "block"); b && b->is_object()) {
        RemediationBlock block;
        block.since = time_of(*b, "since");
        block.strategy = text_of(*b, "strategy");
        block.category = text_of(*b, "category");
        block.intervention = text_of(*b, "intervention");
        block.reason = text_of(*b, "reason");
        block.tool = json_str(*b, "tool");
        // Missing or non-boolean "outbound" reads as false, so the block then applies to calls
        // regardless of whether they send data out.
        block.outbound = json_bool(*b, "outbound").value_or(false);
        r.block = std::move(block);
    }
    if (const Json* m = json_member(*v, "last_given"); m && m->is_object()) {
        for (const auto& [key, n] : m->items())
            if (auto count = json_u64(n)) r.last_given[key] = *count;
    }
    if (const Json* list = json_member(*v, "pending"); list && list->is_array()) {
        for (const Json& e : *list) {
            if (!e.is_object()) continue;
            r.pending.push_back(PendingAdvice{text_of(e, "strategy"), text_of(e, "category"),
                                              text_of(e, "intervention"), text_of(e, "text")});
            // Same trim as for delivered, keeping the newest kMaxPendingAdvice (8) entries.
            if (r.pending.size() > kMaxPendingAdvice) r.pending.pop_front();
        }
    }
    return r;
}

}  // namespace tavri::server
