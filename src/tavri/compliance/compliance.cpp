/*
 * Turns three constant requirement tables and a framework catalogue into the checklist vectors,
 * reports and JSON the compliance routes serve. Each table is converted once, on first use, into a
 * static vector of ComplianceCheck. The report builder and checklist_named copy from those
 * vectors, so callers may change or move what they get without touching the shared lists.
 * generate_report decides pass or fail only from each row's auto_detectable flag, and the to_json
 * overloads nest a check inside a result inside a report. The name lookups map route parameters to
 * lists or frameworks and fall back to the EU AI Act for names they do not know.
 */
#include "tavri/compliance/compliance.h"

#include <array>

namespace tavri::compliance {

namespace {

// One requirement in constant form: plain pointers keep the tables constexpr, and to_checks copies
// them into owned strings.
struct CheckRow {
    const char* id;
    const char* requirement;
    const char* tavri_feature;
    bool auto_detectable;
};

constexpr std::array<CheckRow, 4> kSoc2{{
    {"SOC2.Security.1", "Logical and physical access controls", "RBAC (Admin/Editor/Viewer/Auditor) + SSO", true},
    {"SOC2.Security.2", "System monitoring and alerting", "16 detectors + PagerDuty/Slack/Discord alerts", true},
    {"SOC2.Availability.1", "System availability monitoring", "Health score + reliability watcher tracks uptime",
     true},
    {"SOC2.Confidentiality.1", "Encryption at rest and in transit", "KMS-encrypted audit trail + TLS everywhere",
     true},
}};

// A14.4 is the only row in the three tables marked not auto-detectable, so it is the one check
// that can fail in a generated report.
constexpr std::array<CheckRow, 4> kArticle14{{
    {"A14.1", "Human operators can intervene at any point", "Human gate with pause/approve/reject/override", true},
    {"A14.2", "Clear indicators when AI is operating autonomously",
     "Health score + intervention feed show harness activity", true},
    {"A14.3", "Ability to override AI decisions", "OverrideAction in human gate state machine", true},
    {"A14.4", "Training for human operators", "Audit explainer + session replay for training", false},
}};

constexpr std::array<CheckRow, 4> kArticle15{{
    {"A15.1", "Complete logs of AI system operation", "Immutable append-only audit trail with hash chain", true},
    {"A15.2", "Records retained for appropriate period", "Configurable retention policies (days/storage limit)",
     true},
    {"A15.3", "Logs available for regulatory inspection", "Export to PDF/JSON/CSV. SIEM streaming (Splunk, Elastic)",
     true},
    {"A15.4", "Tamper-proof audit trail", "SHA-256 hash chain + optional ed25519 signing", true},
}};

// Copies a table into a fresh vector in row order; N comes from the array type, so the reserve is
// exact (4 for each table here).
template <std::size_t N>
std::vector<ComplianceCheck> to_checks(const std::array<CheckRow, N>& rows) {
    std::vector<ComplianceCheck> out;
    out.reserve(N);
    for (const auto& r : rows) out.push_back({r.id, r.requirement, r.tavri_feature, r.auto_detectable});
    return out;
}

constexpr const char* kEvidence = "Tavri audit trail automatically captures this evidence.";

// Framework catalogue: id, display name, and the one further member each
// framework carries (a list of texts, or a description).
struct FrameworkRow {
    ComplianceFramework id;
    const char* name;
    // Name of the one extra member in the catalogue entry, such as "articles", "criteria" or
    // "description".
    const char* key;
    std::array<const char*, 3> values;  // unused slots are null
};

// Each row's id must follow the order of ComplianceFramework's enumerators for the catalogue to
// come out in enumeration order.
constexpr std::array<FrameworkRow, 6> kFrameworks{{
    {ComplianceFramework::EuAiAct, "EU AI Act", "articles",
     {"Article 14 - Human Oversight", "Article 15 - Record-Keeping", nullptr}},
    {ComplianceFramework::Soc2Type2, "SOC 2 Type II", "criteria", {"Security", "Availability", "Confidentiality"}},
    {ComplianceFramework::Iso27001, "ISO 27001", "description", {"Information Security Management", nullptr, nullptr}},
    {ComplianceFramework::Gdpr, "GDPR", "description", {"General Data Protection Regulation", nullptr, nullptr}},
    {ComplianceFramework::Hipaa, "HIPAA", "description",
     {"Health Insurance Portability and Accountability Act", nullptr, nullptr}},
    {ComplianceFramework::PciDss, "PCI DSS", "description",
     {"Payment Card Industry Data Security Standard", nullptr, nullptr}},
}};

}  // namespace

const char* to_string(ComplianceFramework f) {
    switch (f) {
        case ComplianceFramework::EuAiAct: return "EuAiAct";
        case ComplianceFramework::Soc2Type2: return "Soc2Type2";
        case ComplianceFramework::Iso27001: return "Iso27001";
        case ComplianceFramework::Gdpr: return "Gdpr";
        case ComplianceFramework::Hipaa: return "Hipaa";
        case ComplianceFramework::PciDss: return "PciDss";
    }
    // Reached only for a value outside the six enumerators, which then reads as EuAiAct.
    return "EuAiAct";
}

const std::vector<ComplianceCheck>& soc2_checklist() {
    // Built on the first call and returned by reference afterwards; a function-local static is
    // initialised once, even with concurrent callers.
    static const auto v = to_checks(kSoc2);
    return v;
}
const std::vector<ComplianceCheck>& eu_ai_act_article_14_checklist() {
    static const auto v = to_checks(kArticle14);
    return v;
}
const std::vector<ComplianceCheck>& eu_ai_act_article_15_checklist() {
    static const auto v = to_checks(kArticle15);
    return v;
}

ComplianceReport generate_report(ComplianceFramework framework, std::string session_id, Timestamp generated_at) {
    // Assigning from the const references below copies the static lists, so moving strings out in
    // the loop leaves the shared vectors intact.
    std::vector<ComplianceCheck> checks;
    switch (framework) {
        // Article 14 then Article 15 gives eight rows; Iso27001, Gdpr, Hipaa and PciDss take the
        // default branch and keep an empty list.
        case ComplianceFramework::EuAiAct:
            checks = eu_ai_act_article_14_checklist();
            checks.insert(checks.end(), eu_ai_act_article_15_checklist().begin(),
                          eu_ai_act_article_15_checklist().end());
            break;
        case ComplianceFramework::Soc2Type2: checks = soc2_checklist(); break;
        default: break;
    }
    ComplianceReport r;
    r.framework = framework;
    r.session_id = std::move(session_id);
    r.generated_at = generated_at;
    // overall_compliant starts true and only a failing check clears it. Example: EuAiAct yields 8
    // results, A14.4 fails and 7 pass, so the report is not compliant; Soc2Type2 yields 4 passing
    // results and stays compliant; a framework with no list yields 0 results and stays compliant.
    for (auto& c : checks) {
        bool passed = c.auto_detectable;
        r.overall_compliant = r.overall_compliant && passed;
        // Every result, passed or not, gets the same evidence text and no auditor notes.
        r.checks.push_back({std::move(c), passed, std::string(kEvidence), std::nullopt});
    }
    return r;
}

// OrderedJson keeps insertion order, so the keys come out in the order the fields are declared.
OrderedJson to_json(const ComplianceCheck& c) {
    OrderedJson j = OrderedJson::object();
    j["id"] = c.id;
    j["requirement"] = c.requirement;
    j["tavri_feature"] = c.tavri_feature;
    j["auto_detectable"] = c.auto_detectable;
    return j;
}

OrderedJson to_json(const ComplianceCheckResult& r) {
    OrderedJson j = OrderedJson::object();
    j["check"] = to_json(r.check);
    j["passed"] = r.passed;
    j["evidence"] = or_null<OrderedJson>(r.evidence);
    j["auditor_notes"] = or_null<OrderedJson>(r.auditor_notes);
    return j;
}

OrderedJson to_json(const ComplianceReport& r) {
    OrderedJson checks = OrderedJson::array();
    for (const auto& c : r.checks) checks.push_back(to_json(c));
    OrderedJson j = OrderedJson::object();
    j["framework"] = to_string(r.framework);
    j["session_id"] = r.session_id;
    j["generated_at"] = format_rfc3339(r.generated_at);
    j["checks"] = std::move(checks);
    j["overall_compliant"] = r.overall_compliant;
    return j;
}

Json frameworks_catalogue() {
    Json out = Json::array();
    for (const auto& f : kFrameworks) {
        Json entry{{"id", to_string(f.id)}, {"name", f.name}};
        // The second slot decides the shape. When it is null, the entry gets a single text.
        // Otherwise it gets a list of the non-null slots: two items for EuAiAct and three for
        // Soc2Type2.
        if (f.values[1] == nullptr) {
            entry[f.key] = f.values[0];
        } else {
            Json list = Json::array();
            for (const char* v : f.values)
                if (v) list.push_back(v);
            entry[f.key] = std::move(list);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// An empty optional compares unequal to every text, which is how a missing name reaches the
// combined default; each branch returns a copy of a static list.
std::vector<ComplianceCheck> checklist_named(std::optional<std::string_view> name) {
    if (name == "A14" || name == "EuAiAct-14") return eu_ai_act_article_14_checklist();
    if (name == "A15" || name == "EuAiAct-15") return eu_ai_act_article_15_checklist();
    if (name == "soc2" || name == "Soc2Type2") return soc2_checklist();
    // Copies Article 14 and appends Article 15, giving 8 checks in that order.
    auto all = eu_ai_act_article_14_checklist();
    all.insert(all.end(), eu_ai_act_article_15_checklist().begin(), eu_ai_act_article_15_checklist().end());
    return all;
}

ComplianceFramework report_framework_for_read(std::string_view name) {
    if (name == "soc2" || name == "Soc2Type2") return ComplianceFramework::Soc2Type2;
    return ComplianceFramework::EuAiAct;
}

// Matching is exact and case-sensitive: "gdpr" or "SOC2" falls back to EuAiAct.
ComplianceFramework report_framework_for_generate(std::string_view name) {
    if (name == "soc2" || name == "Soc2Type2") return ComplianceFramework::Soc2Type2;
    if (name == "Iso27001") return ComplianceFramework::Iso27001;
    if (name == "Gdpr") return ComplianceFramework::Gdpr;
    if (name == "Hipaa") return ComplianceFramework::Hipaa;
    if (name == "PciDss") return ComplianceFramework::PciDss;
    return ComplianceFramework::EuAiAct;
}

}  // namespace tavri::compliance
