// Skills composition and validation, compliance reports, the MCP port rule
// and the API key format.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tavri/compliance/compliance.h"
#include "tavri/mcp/mcp.h"
#include "tavri/server/app/api_keys.h"
#include "tavri/skills/skills.h"

using namespace tavri;

TEST(Skills, ComposeKeepsFirstOccurrenceAndLastPreset) {
    auto reg = skills::SkillRegistry::builtin();
    skills::Skill custom = skills::scaffold("custom");
    custom.observers = {"cost", "memory"};
    custom.preset = "aider";
    skills::Skill no_preset = skills::scaffold("plain");
    no_preset.detectors = {"loop"};

    auto c = skills::compose({reg.get("security-first"), reg.get("cost-optimizer"), reg.get("security-first")});
    EXPECT_EQ(c.observers, (std::vector<std::string>{"security", "compliance", "token", "cost"}));
    EXPECT_EQ(c.detectors,
              (std::vector<std::string>{"secret_leak", "prompt_injection", "cost_anomaly", "model_mismatch"}));
    EXPECT_EQ(c.strategies,
              (std::vector<std::string>{"circuit_break", "isolate", "quarantine", "degrade", "escalate"}));
    EXPECT_EQ(c.preset, "solo");

    auto d = skills::compose({&custom, reg.get("cost-optimizer"), &no_preset});
    EXPECT_EQ(d.observers, (std::vector<std::string>{"cost", "memory", "token"}));
    EXPECT_EQ(d.preset, "solo");  // the last skill naming one, not the last skill
    EXPECT_EQ(skills::compose({&no_preset}).preset, std::nullopt);
}

TEST(Skills, ValidateReportsInFixedOrder) {
    skills::Skill s = skills::scaffold("x");
    EXPECT_EQ(skills::validate(s), (std::vector<std::string>{"Skill must specify at least one observer or detector",
                                                             "Description is required"}));
    s.detectors = {"loop"};
    EXPECT_EQ(skills::validate(s), (std::vector<std::string>{"Description is required"}));
    s.description = "";
    EXPECT_TRUE(skills::validate(s).empty());
}

TEST(Compliance, ReportsPerFramework) {
    using compliance::ComplianceFramework;
    auto eu = compliance::generate_report(ComplianceFramework::EuAiAct, "s1", now_utc());
    ASSERT_EQ(eu.checks.size(), 8u);
    EXPECT_FALSE(eu.overall_compliant);  // A14.4 is not auto-detectable
    EXPECT_EQ(eu.checks[3].check.id, "A14.4");
    EXPECT_FALSE(eu.checks[3].passed);
    EXPECT_EQ(eu.checks[4].check.id, "A15.1");
    auto soc2 = compliance::generate_report(ComplianceFramework::Soc2Type2, "s1", now_utc());
    EXPECT_EQ(soc2.checks.size(), 4u);
    EXPECT_TRUE(soc2.overall_compliant);
    auto gdpr = compliance::generate_report(ComplianceFramework::Gdpr, "s1", now_utc());
    EXPECT_TRUE(gdpr.checks.empty());
    EXPECT_TRUE(gdpr.overall_compliant);

    auto j = compliance::to_json(eu);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"framework", "session_id", "generated_at", "checks", "overall_compliant"}));
    EXPECT_EQ(j["checks"][0]["evidence"], "Tavri audit trail automatically captures this evidence.");
    EXPECT_TRUE(j["checks"][0]["auditor_notes"].is_null());
}

TEST(Mcp, PortRule) {
    struct Case {
        const char* json;
        unsigned port;
    };
    const std::vector<Case> cases = {
        {"70000", 4464}, {"65536", 0},     {"8080", 8080},  {"0", 0},           {"-1", 9100},
        {"80.5", 9100},  {"80.0", 9100},   {"\"8080\"", 9100}, {"null", 9100}, {"18446744073709551615", 65535},
        {"1e30", 9100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Json v = Json::parse(c.json);
        EXPECT_EQ(mcp::requested_port(&v), c.port);
    }
    EXPECT_EQ(mcp::requested_port(nullptr), 9100);
}

TEST(ApiKeys, FormatUniquenessAndRevocation) {
    const std::regex shape("tk_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto k = server::new_api_key();
        EXPECT_TRUE(std::regex_match(k, shape)) << k;
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 200u);

    server::ApiKeyStore store;
    const Timestamp at = *parse_rfc3339("2026-03-01T10:00:00Z");
    auto a = store.create("a", {"read"}, at);
    auto b = store.create("b", {}, at);
    EXPECT_EQ(b["created_at"], "2026-03-01T10:00:00+00:00");
    EXPECT_FALSE(store.revoke("tk_unknown"));
    EXPECT_TRUE(store.revoke(a["key"].get<std::string>()));
    auto left = store.list();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "b");
}
