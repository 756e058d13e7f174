// Skills: named, versioned bundles of harness settings (observers,
// detectors, strategies and a preset) aimed at one goal such as security or
// cost. The registry of built-in skills is a constant table; composing
// merges skills into one configuration; scaffolding and validation help
// write a new skill. Nothing is persisted and nothing here changes the
// running harness configuration. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"

namespace tavri::skills {

struct Skill {
    std::string name;  // unique key in a registry
    std::string version;
    std::string description;
    std::string author;
    std::vector<std::string> tags;
    std::optional<std::string> preset;
    std::vector<std::string> observers;
    std::vector<std::string> detectors;
    std::vector<std::string> strategies;
};

// The whole skill, members in declaration order.
OrderedJson to_json(const Skill& s);

class SkillRegistry {
public:
    // security-first, cost-optimizer, accuracy-max (listed in that order).
    static SkillRegistry builtin();

    // Adds or replaces the skill under its name.
    void add(Skill s);
    // The skill with exactly this name, or null.
    const Skill* get(std::string_view name) const;
    // Every skill, in the order added.
    const std::vector<Skill>& list() const { return skills_; }

private:
    std::vector<Skill> skills_;
};

struct ComposedConfig {
    std::vector<std::string> observers, detectors, strategies;
    std::optional<std::string> preset;
};

// The union of the skills' observer, detector and strategy lists, each
// keeping the first occurrence of an id in walk order; the preset of the
// last skill that names one.
ComposedConfig compose(const std::vector<const Skill*>& skills);

// A new skill: version "0.1.0", description and author "TODO", everything
// else empty, no preset.
Skill scaffold(std::string name);

// The problems of a skill, in a fixed order: no observer and no detector;
// a description left at "TODO". Empty when valid.
std::vector<std::string> validate(const Skill& s);

}  // namespace tavri::skills
