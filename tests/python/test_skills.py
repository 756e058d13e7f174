"""The skills routes over real HTTP: listing and lookup of the built-in
skills, compose order and deduplication, validate error order, scaffold
defaults, and bad bodies."""

import json

import pytest

from api_client import api, assert_sorted_keys  # noqa: F401 (fixture)

SECURITY_FIRST = {
    "name": "security-first", "version": "1.0.0", "description": "Maximum security posture",
    "author": "morvaneth", "tags": ["security", "production"], "preset": "solo",
    "observers": ["security", "compliance"], "detectors": ["secret_leak", "prompt_injection"],
    "strategies": ["circuit_break", "isolate", "quarantine"],
}
NO_OBSERVER = "Skill must specify at least one observer or detector"
NO_DESCRIPTION = "Description is required"


def test_list_and_get(api):
    out = api.get("/api/v1/skills")
    assert out["total"] == 3
    assert [s["name"] for s in out["skills"]] == ["security-first", "cost-optimizer", "accuracy-max"]
    assert out["skills"][0] == SECURITY_FIRST
    assert list(out["skills"][0]) == list(SECURITY_FIRST)  # declaration order
    assert out["skills"][2]["detectors"] == ["accuracy_risk", "hallucination", "variety_collapse"]

    one = api.get("/api/v1/skills/security-first")
    assert_sorted_keys(one)
    assert one == {k: v for k, v in SECURITY_FIRST.items() if k != "preset"}
    for name in ["nope", "Security-First", "a b", "..%2F..%2Fetc"]:
        missing = api.get("/api/v1/skills/" + name.replace(" ", "%20"))
        assert missing == {"error": "skill not found", "name": name.replace("%2F", "/")}


@pytest.mark.parametrize("names,expected", [
    (["security-first", "cost-optimizer"], {
        "observers": ["security", "compliance", "token", "cost"],
        "detectors": ["secret_leak", "prompt_injection", "cost_anomaly", "model_mismatch"],
        "strategies": ["circuit_break", "isolate", "quarantine", "degrade", "escalate"],
        "preset": "solo"}),
    (["cost-optimizer", "security-first"], {
        "observers": ["token", "cost", "security", "compliance"],
        "detectors": ["cost_anomaly", "model_mismatch", "secret_leak", "prompt_injection"],
        "strategies": ["degrade", "escalate", "circuit_break", "isolate", "quarantine"],
        "preset": "solo"}),
    (["accuracy-max", "accuracy-max", 7, "unknown", None], {
        "observers": ["accuracy", "context_quality"],
        "detectors": ["accuracy_risk", "hallucination", "variety_collapse"],
        "strategies": ["diversify", "nudge", "replace"],
        "preset": "solo"}),
])
def test_compose_order_and_dedup(api, names, expected):
    out = api.post("/api/v1/skills/compose", {"skills": names})
    assert_sorted_keys(out)
    assert out == expected


@pytest.mark.parametrize("body", [
    {"skills": ["unknown", "Security-First"]},
    {"skills": []},
    {"skills": "security-first"},
    {},
    [],
    "security-first",
])
def test_compose_without_valid_skills(api, body):
    assert api.post("/api/v1/skills/compose", body) == {"error": "no valid skills found"}


def test_compose_huge_array(api):
    names = ["security-first", "cost-optimizer"] * 100000 + ["x" * 50] * 50000
    out = api.post("/api/v1/skills/compose", {"skills": names})
    assert out["observers"] == ["security", "compliance", "token", "cost"]
    assert len(out["strategies"]) == 5


@pytest.mark.parametrize("body,errors", [
    ({}, [NO_OBSERVER]),
    ({"observers": ["token"], "description": "TODO"}, [NO_DESCRIPTION]),
    ({"description": "TODO"}, [NO_OBSERVER, NO_DESCRIPTION]),
    ({"detectors": ["loop"], "description": ""}, []),
    ({"detectors": [5, None], "observers": "token"}, [NO_OBSERVER]),  # non-text entries are dropped
    ({"detectors": ["loop"], "description": 5}, []),
    ({"observers": ["token"] * 200000, "description": "todo"}, []),
    ([], [NO_OBSERVER]),
])
def test_validate_error_order(api, body, errors):
    out = api.post("/api/v1/skills/validate", body)
    assert out == {"valid": errors == [], "errors": errors}


def test_scaffold_defaults_and_round_trip(api):
    out = api.post("/api/v1/skills/scaffold", {})
    assert_sorted_keys(out)
    assert out == {"name": "my-skill", "version": "0.1.0", "description": "TODO", "tags": [],
                   "observers": [], "detectors": [], "strategies": []}
    assert api.post("/api/v1/skills/scaffold", {"name": "../../x"})["name"] == "../../x"
    assert api.post("/api/v1/skills/scaffold", {"name": 3})["name"] == "my-skill"
    # A scaffolded skill fails both validation rules.
    assert api.post("/api/v1/skills/validate", out)["errors"] == [NO_OBSERVER, NO_DESCRIPTION]


@pytest.mark.parametrize("path", ["/api/v1/skills/compose", "/api/v1/skills/validate", "/api/v1/skills/scaffold"])
def test_bodies_that_are_not_json_are_refused(api, path):
    for raw in ["", "{", "skills=a"]:
        status, payload = api.call("POST", path, raw=raw)
        assert status == 400 and "error" in payload
    status, _ = api.call("GET", path)
    assert status == 405
