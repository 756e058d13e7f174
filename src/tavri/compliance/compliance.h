// Compliance: fixed checklists that map regulatory requirements (EU AI Act
// Articles 14 and 15, SOC 2 Type II) to the harness features that satisfy
// them, and compliance reports built from those checklists.
//
// Nothing here looks at live session data: a requirement counts as passed
// when it is marked auto-detectable. The checklists and the framework
// catalogue are constant tables; every function is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/core/time.h"

namespace tavri::compliance {

enum class ComplianceFramework { EuAiAct, Soc2Type2, Iso27001, Gdpr, Hipaa, PciDss };

// The variant name, which is also the framework's JSON form ("EuAiAct").
const char* to_string(ComplianceFramework f);

struct ComplianceCheck {
    std::string id;
    std::string requirement;
    std::string tavri_feature;  // the harness feature that satisfies it
    bool auto_detectable = false;
};

struct ComplianceCheckResult {
    ComplianceCheck check;
    bool passed = false;
    std::optional<std::string> evidence;
    std::optional<std::string> auditor_notes;
};

struct ComplianceReport {
    ComplianceFramework framework = ComplianceFramework::EuAiAct;
    std::string session_id;
    Timestamp generated_at{};
    std::vector<ComplianceCheckResult> checks;
    bool overall_compliant = true;
};

const std::vector<ComplianceCheck>& soc2_checklist();
const std::vector<ComplianceCheck>& eu_ai_act_article_14_checklist();
const std::vector<ComplianceCheck>& eu_ai_act_article_15_checklist();

// Article 14 then 15 for EuAiAct, the SOC 2 list for Soc2Type2, no checks
// for the others (no checklist exists for them, so they are compliant).
// Every check passes when it is auto-detectable; generated_at as given
// (the server's: its Env's clock).
ComplianceReport generate_report(ComplianceFramework framework, std::string session_id, Timestamp generated_at);

// Records in their declaration order.
OrderedJson to_json(const ComplianceCheck& c);
OrderedJson to_json(const ComplianceCheckResult& r);
OrderedJson to_json(const ComplianceReport& r);

// The framework catalogue: one object per framework (sorted keys), in
// enumeration order.
Json frameworks_catalogue();

// The checklist a name selects: "A14"/"EuAiAct-14" Article 14,
// "A15"/"EuAiAct-15" Article 15, "soc2"/"Soc2Type2" SOC 2, anything else
// (or nothing) Article 14 followed by Article 15. Exact, case-sensitive.
std::vector<ComplianceCheck> checklist_named(std::optional<std::string_view> name);

// Framework selection of the report routes. The reading route knows only
// SOC 2 ("soc2"/"Soc2Type2") and falls back to EuAiAct for anything else;
// the generating route also knows the four frameworks without checklists
// by their variant names.
ComplianceFramework report_framework_for_read(std::string_view name);
ComplianceFramework report_framework_for_generate(std::string_view name);

}  // namespace tavri::compliance
