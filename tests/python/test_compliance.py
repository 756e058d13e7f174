"""The compliance routes over real HTTP: the framework catalogue, the
checklist selection, and the framework selection of the two report routes
(they differ: the reading route knows only SOC 2 besides the default)."""

import datetime

import pytest

from api_client import api, assert_sorted_keys  # noqa: F401 (fixture)

A14 = ["A14.1", "A14.2", "A14.3", "A14.4"]
A15 = ["A15.1", "A15.2", "A15.3", "A15.4"]
SOC2 = ["SOC2.Security.1", "SOC2.Security.2", "SOC2.Availability.1", "SOC2.Confidentiality.1"]
EVIDENCE = "Tavri audit trail automatically captures this evidence."


def test_frameworks_catalogue(api):
    out = api.get("/api/v1/compliance/frameworks")
    assert list(out) == ["frameworks"]
    fw = out["frameworks"]
    assert [f["id"] for f in fw] == ["EuAiAct", "Soc2Type2", "Iso27001", "Gdpr", "Hipaa", "PciDss"]
    for f in fw:
        assert_sorted_keys(f)
    assert fw[0] == {"id": "EuAiAct", "name": "EU AI Act",
                     "articles": ["Article 14 - Human Oversight", "Article 15 - Record-Keeping"]}
    assert fw[1] == {"id": "Soc2Type2", "name": "SOC 2 Type II",
                     "criteria": ["Security", "Availability", "Confidentiality"]}
    assert fw[4] == {"id": "Hipaa", "name": "HIPAA",
                     "description": "Health Insurance Portability and Accountability Act"}


@pytest.mark.parametrize("query,ids", [
    ("", A14 + A15),
    ("?framework=A14", A14),
    ("?framework=EuAiAct-14", A14),
    ("?framework=A15", A15),
    ("?framework=EuAiAct-15", A15),
    ("?framework=soc2", SOC2),
    ("?framework=Soc2Type2", SOC2),
    ("?framework=SOC2", A14 + A15),  # matched case-sensitively
    ("?framework=a14", A14 + A15),
    ("?framework=Gdpr", A14 + A15),
])
def test_checklist_selection(api, query, ids):
    out = api.get("/api/v1/compliance/checklist" + query)
    assert isinstance(out, list)
    assert [c["id"] for c in out] == ids
    assert all(list(c) == ["id", "requirement", "tavri_feature", "auto_detectable"] for c in out)


def test_checklist_rows(api):
    a14 = api.get("/api/v1/compliance/checklist?framework=A14")
    assert a14[3] == {"id": "A14.4", "requirement": "Training for human operators",
                      "tavri_feature": "Audit explainer + session replay for training", "auto_detectable": False}
    soc2 = api.get("/api/v1/compliance/checklist?framework=soc2")
    assert soc2[1]["tavri_feature"] == "16 detectors + PagerDuty/Slack/Discord alerts"


def check_report(report, framework, session_id, ids, compliant):
    assert list(report) == ["framework", "session_id", "generated_at", "checks", "overall_compliant"]
    assert report["framework"] == framework and report["session_id"] == session_id
    assert [r["check"]["id"] for r in report["checks"]] == ids
    assert report["overall_compliant"] is compliant
    stamp = datetime.datetime.fromisoformat(report["generated_at"].replace("Z", "+00:00"))
    assert stamp.utcoffset() == datetime.timedelta(0)
    for r in report["checks"]:
        assert list(r) == ["check", "passed", "evidence", "auditor_notes"]
        assert r["passed"] is r["check"]["auto_detectable"]
        assert r["evidence"] == EVIDENCE and r["auditor_notes"] is None


def test_default_report(api):
    for method in ("GET", "POST"):
        report = api.ok(method, "/api/v1/compliance/report")
        check_report(report, "EuAiAct", "unknown", A14 + A15, False)
        assert [r["passed"] for r in report["checks"]].count(False) == 1


# (framework parameter, framework answered by GET, by POST)
SELECTION = [
    ("soc2", "Soc2Type2", "Soc2Type2"),
    ("Soc2Type2", "Soc2Type2", "Soc2Type2"),
    ("SOC2", "EuAiAct", "EuAiAct"),
    ("Gdpr", "EuAiAct", "Gdpr"),
    ("Iso27001", "EuAiAct", "Iso27001"),
    ("Hipaa", "EuAiAct", "Hipaa"),
    ("PciDss", "EuAiAct", "PciDss"),
    ("gdpr", "EuAiAct", "EuAiAct"),
    ("", "EuAiAct", "EuAiAct"),
]
CHECKS = {"EuAiAct": (A14 + A15, False), "Soc2Type2": (SOC2, True)}


@pytest.mark.parametrize("param,by_get,by_post", SELECTION)
def test_report_framework_selection_per_route(api, param, by_get, by_post):
    path = f"/api/v1/compliance/report?framework={param}&session_id=s-42"
    for method, framework in (("GET", by_get), ("POST", by_post)):
        ids, compliant = CHECKS.get(framework, ([], True))
        check_report(api.ok(method, path), framework, "s-42", ids, compliant)


def test_post_report_ignores_its_body(api):
    # The body is not read: a body that is not JSON changes nothing.
    report = api.ok("POST", "/api/v1/compliance/report?framework=soc2&session_id=a%2Fb", raw="{not json")
    check_report(report, "Soc2Type2", "a/b", SOC2, True)
