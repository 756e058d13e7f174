// The skills routes: list and look up the built-in skills, compose several
// into one configuration, validate a skill description and scaffold a new
// one. The skills themselves live in tavri/skills; every request builds the
// built-in registry afresh and nothing is stored.
#include "tavri/skills/skills.h"
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

using namespace tavri::skills;

// The registry is rebuilt on each call and list() is read twice, once for the entries and once for
// "total", so both come from the same freshly built registry.
Response list(const AppState&, const Request&) {
    auto registry = SkillRegistry::builtin();
    OrderedJson skills = OrderedJson::array();
    for (const auto& s : registry.list()) skills.push_back(to_json(s));
    OrderedJson out = OrderedJson::object();
    out["skills"] = std::move(skills);
    out["total"] = registry.list().size();
    return record_response(out);
}

Response get(const AppState&, const Request& req) {
    auto registry = SkillRegistry::builtin();
    std::string name = req.param("name");
    const Skill* s = registry.get(name);
    // An unknown name is answered with a body carrying the error and the name that was asked for.
    if (s == nullptr) return Response::json(Json{{"error", "skill not found"}, {"name", name}});
    // The answer lists the skill's fields but leaves out its preset.
    return Response::json(Json{{"name", s->name},
                               {"version", s->version},
                               {"description", s->description},
                               {"author", s->author},
                               {"tags", s->tags},
                               {"observers", s->observers},
                               {"detectors", s->detectors},
                               {"strategies", s->strategies}});
}

Response compose_skills(const AppState&, const Request& req) {
    auto registry = SkillRegistry::builtin();
    std::vector<const Skill*> found;
    // A missing or non-array "skills" member, non-string entries and unknown names are all skipped
    // silently. A name given twice is pushed twice, and compose sees both.
    if (const Json* names = json_member(body_of(req), "skills"); names && names->is_array()) {
        for (const Json& n : *names) {
            if (!n.is_string()) continue;
            if (const Skill* s = registry.get(n.get_ref<const std::string&>())) found.push_back(s);
        }
    }
    // Reached only when not one entry resolved to a built-in skill, including an empty or absent
    // list.
    if (found.empty()) return Response::json(Json{{"error", "no valid skills found"}});
    ComposedConfig c = compose(found);
    return Response::json(Json{{"observers", c.observers},
                               {"detectors", c.detectors},
                               {"strategies", c.strategies},
                               {"preset", or_null(c.preset)}});
}

// Builds a Skill from the body, using "unnamed" and "0.1.0" when name or version is absent. The
// preset comes from json_str rather than body_text. "valid" is true exactly when validate returns
// no errors, and the errors list is sent either way.
Response validate_skill(const AppState&, const Request& req) {
    Skill s;
    s.name = body_text(req, "name", "unnamed");
    s.version = body_text(req, "version", "0.1.0");
    s.description = body_text(req, "description");
    s.author = body_text(req, "author");
    s.tags = body_texts(req, "tags");
    s.observers = body_texts(req, "observers");
    s.detectors = body_texts(req, "detectors");
    s.strategies = body_texts(req, "strategies");
    s.preset = json_str(body_of(req), "preset");
    auto errors = validate(s);
    bool valid = errors.empty();
    return Response::json(Json{{"valid", valid}, {"errors", std::move(errors)}});
}

Response scaffold_skill(const AppState&, const Request& req) {
    // Uses "my-skill" when no name is given. The answer omits author and preset.
    Skill s = scaffold(body_text(req, "name", "my-skill"));
    return Response::json(Json{{"name", s.name},
                               {"version", s.version},
                               {"description", s.description},
                               {"tags", s.tags},
                               {"observers", s.observers},
                               {"detectors", s.detectors},
                               {"strategies", s.strategies}});
}

}  // namespace

// The three POST routes pass a fourth argument, true, that the GET routes do not.
std::vector<Route> skills_routes() {
    return {
        {"GET", "/api/v1/skills", list},
        {"GET", "/api/v1/skills/{name}", get},
        {"POST", "/api/v1/skills/compose", compose_skills, true},
        {"POST", "/api/v1/skills/validate", validate_skill, true},
        {"POST", "/api/v1/skills/scaffold", scaffold_skill, true},
    };
}

}  // namespace tavri::server::routes
