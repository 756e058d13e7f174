// The harness configuration routes: read the server-wide configuration,
// change one entry of it, its versions, and the two efficacy views.
#include "tavri/server/app/harness_config.h"
#include "tavri/server/routes/route_util.h"

#include <algorithm>

namespace tavri::server::routes {

namespace {

// Copies the three enabled id lists into one JSON object; the reader and both update paths use it,
// so every answer shows the lists in the same shape.
Json lists_of(const HarnessConfigState& c) {
    return Json{{"observers", c.observers}, {"detectors", c.detectors}, {"strategies", c.strategies}};
}

Response get_config(const AppState& app, const Request&) {
    // Every field that depends on the state is copied inside the read callback, in one call; the
    // full catalogues below do not depend on it and are added after the callback returns.
    Json out = app.harness_config->read([](const HarnessConfigState& c) {
        Json j = lists_of(c);
        j["version"] = kHarnessConfigVersion;
        j["preset"] = c.preset;
        j["dry_run"] = c.dry_run;
        j["remediation"] = to_string(c.remediation);
        // Both values are reported: the mode as set, and what effective_remediation derives from
        // the whole state. A client can then see when the two differ.
        j["remediation_effective"] = to_string(c.effective_remediation());
        j["observer_count"] = c.observers.size();
        j["detector_count"] = c.detectors.size();
        j["strategy_count"] = c.strategies.size();
        return j;
    });
    out["all_observers"] = all_observers();
    out["all_detectors"] = all_detectors();
    out["all_strategies"] = all_strategies();
    return Response::json(out);
}

// Enabling appends an id not yet present (existing order kept); disabling
// removes every entry equal to it.
void toggle(std::vector<std::string>& list, const std::string& id, bool enabled) {
    if (enabled) {
        // Example: with [a, b], enabling b leaves [a, b], enabling c gives [a, b, c], and then
        // disabling a gives [b, c].
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    } else {
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
    }
}

Response update_config(const AppState& app, const Request& req) {
    const Json& body = body_of(req);
    // A missing type becomes "", which matches no branch below. The write then changes nothing but
    // still answers updated true with the current lists. A missing enabled counts as true.
    std::string type = json_str(body, "type").value_or("");
    std::string id = json_str(body, "id").value_or("");
    bool enabled = json_bool(body, "enabled").value_or(true);

    // {"type": "remediation", "id": "observe" | "advise" | "enforce"} sets
    // the mode; its answer also shows the mode in force. A word that is not
    // a mode changes nothing.
    if (type == "remediation") {
        const auto mode = parse_remediation_mode(id);
        // An unknown word is answered with a 200 JSON object carrying updated false, not an error
        // status, and the state is left untouched.
        if (!mode)
            return Response::json(Json{{"error", "remediation must be 'observe', 'advise' or 'enforce'"},
                                       {"id", id},
                                       {"type", type},
                                       {"updated", false}});
        // The mode is set and the answer is built in the same write callback, so the lists and
        // modes shown are those this change produced.
        Json out = app.harness_config->write([&](HarnessConfigState& c) {
            c.remediation = *mode;
            Json j = lists_of(c);
            j["remediation"] = to_string(c.remediation);
            j["remediation_effective"] = to_string(c.effective_remediation());
            return j;
        });
        out["updated"] = true;
        out["type"] = type;
        out["id"] = id;
        // enabled is echoed back, although it plays no part in the remediation branch.
        out["enabled"] = enabled;
        return Response::json(out);
    }

    // One atomic change: the answer shows the lists this change produced.
    Json out = app.harness_config->write([&](HarnessConfigState& c) {
        if (type == "observer")
            toggle(c.observers, id, enabled);
        else if (type == "detector")
            toggle(c.detectors, id, enabled);
        else if (type == "strategy")
            toggle(c.strategies, id, enabled);
        else if (type == "intervention")
            c.dry_run = !enabled;
        return lists_of(c);
    });
    out["updated"] = true;
    out["type"] = type;
    out["id"] = id;
    out["enabled"] = enabled;
    return Response::json(out);
}

Response versions(const AppState&, const Request&) {
    // Lists only the single compiled-in version, which is also the current one.
    return Response::json(Json{{"versions", {kHarnessConfigVersion}}, {"current", kHarnessConfigVersion}});
}

Response detector_efficacy(const AppState&, const Request&) {
    // Both efficacy views always answer an empty list with the same message.
    return Response::json(
        Json{{"detectors", Json::array()}, {"message", "Efficacy data requires completed sessions"}});
}

Response strategy_efficacy(const AppState&, const Request&) {
    return Response::json(
        Json{{"strategies", Json::array()}, {"message", "Efficacy data requires completed sessions"}});
}

}  // namespace

std::vector<Route> harness_routes() {
    // As in hook_routes, the trailing true on the PUT row asks the router for a JSON body.
    return {
        {"GET", "/api/v1/harness", get_config},
        {"PUT", "/api/v1/harness", update_config, true},
        {"GET", "/api/v1/harness/versions", versions},
        {"GET", "/api/v1/harness/detectors/efficacy", detector_efficacy},
        {"GET", "/api/v1/harness/strategies/efficacy", strategy_efficacy},
    };
}

}  // namespace tavri::server::routes
