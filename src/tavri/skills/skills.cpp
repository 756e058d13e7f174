/*
 * Holds the three built-in skills in a lazily built constant table and copies them into a
 * registry, where names are unique and adding an existing name replaces that entry in place.
 * compose walks the skills in the given order, merging each id list without duplicates and letting
 * a later preset win. scaffold and validate work as a pair: a fresh scaffold fails both checks
 * until it is filled in.
 */
#include "tavri/skills/skills.h"

#include <unordered_set>

namespace tavri::skills {

namespace {

// The built-in skills, in listing order. They share author, version and
// preset.
constexpr const char* kAuthor = "morvaneth";
constexpr const char* kVersion = "1.0.0";
constexpr const char* kPreset = "solo";

// A function-local static, so the table is built once on the first call and shared by every
// registry built from it.
const std::vector<Skill>& builtin_skills() {
    static const std::vector<Skill> table{
        {"security-first", kVersion, "Maximum security posture", kAuthor, {"security", "production"}, kPreset,
         {"security", "compliance"}, {"secret_leak", "prompt_injection"}, {"circuit_break", "isolate", "quarantine"}},
        {"cost-optimizer", kVersion, "Minimum cost configuration", kAuthor, {"cost", "dev"}, kPreset,
         {"token", "cost"}, {"cost_anomaly", "model_mismatch"}, {"degrade", "escalate"}},
        {"accuracy-max", kVersion, "Maximum accuracy with adversarial verification", kAuthor, {"quality"}, kPreset,
         {"accuracy", "context_quality"}, {"accuracy_risk", "hallucination", "variety_collapse"},
         {"diversify", "nudge", "replace"}},
    };
    return table;
}

// Starting from an explicit array means an empty vector serializes as [] rather than null.
OrderedJson text_array(const std::vector<std::string>& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Appends the ids of `from` not seen before.
void merge_unique(std::vector<std::string>& into, std::unordered_set<std::string>& seen,
                  const std::vector<std::string>& from) {
    // insert().second is true only the first time an id is seen, so {a,b} followed by {b,c} gives
    // {a,b,c}.
    for (const auto& id : from)
        if (seen.insert(id).second) into.push_back(id);
}

}  // namespace

OrderedJson to_json(const Skill& s) {
    // OrderedJson keeps insertion order, so the order of the assignments below is the order of the
    // output members.
    OrderedJson j = OrderedJson::object();
    j["name"] = s.name;
    j["version"] = s.version;
    j["description"] = s.description;
    j["author"] = s.author;
    j["tags"] = text_array(s.tags);
    j["preset"] = or_null<OrderedJson>(s.preset);
    j["observers"] = text_array(s.observers);
    j["detectors"] = text_array(s.detectors);
    j["strategies"] = text_array(s.strategies);
    return j;
}

SkillRegistry SkillRegistry::builtin() {
    SkillRegistry r;
    for (const auto& s : builtin_skills()) r.add(s);
    return r;
}

void SkillRegistry::add(Skill s) {
    for (auto& existing : skills_) {
        if (existing.name == s.name) {
            existing = std::move(s);
            return;
        }
    }
    skills_.push_back(std::move(s));
}

// The pointer aims into skills_ and is invalidated if a later add appends and the vector
// reallocates.
const Skill* SkillRegistry::get(std::string_view name) const {
    for (const auto& s : skills_)
        if (s.name == name) return &s;
    return nullptr;
}

ComposedConfig compose(const std::vector<const Skill*>& skills) {
    ComposedConfig out;
    std::unordered_set<std::string> seen_obs, seen_det, seen_str;
    for (const Skill* s : skills) {
        merge_unique(out.observers, seen_obs, s->observers);
        merge_unique(out.detectors, seen_det, s->detectors);
        merge_unique(out.strategies, seen_str, s->strategies);
        // A skill without a preset keeps the earlier one. For example, security-first then
        // cost-optimizer gives observers security, compliance, token, cost and preset solo.
        if (s->preset) out.preset = s->preset;
    }
    return out;
}

Skill scaffold(std::string name) {
    Skill s;
    s.name = std::move(name);
    s.version = "0.1.0";
    s.description = "TODO";
    s.author = "TODO";
    return s;
}

std::vector<std::string> validate(const Skill& s) {
    std::vector<std::string> errors;
    if (s.observers.empty() && s.detectors.empty())
        errors.emplace_back("Skill must specify at least one observer or detector");
    if (s.description == "TODO") errors.emplace_back("Description is required");
    return errors;
}

}  // namespace tavri::skills
