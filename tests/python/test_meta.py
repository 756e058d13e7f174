"""The meta routes over real HTTP, over sessions loaded from files in the
temporary home. Session files carry statuses and counters but not the tool
statistics, pressure readings or detection lists (those are rebuilt by
ingestion), so the rule thresholds themselves are covered by the C++ meta
tests; here: which sessions count, the answer shapes, and the
acknowledgements."""

import json
import re

import pytest

from api_client import Api, assert_sorted_keys, module_server

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def write_sessions(home, sessions):
    d = home / ".tavri" / "sessions"
    d.mkdir(parents=True)
    for s in sessions:
        (d / f"{s['id']}.json").write_text(json.dumps({"agent_type": "claude-code", "preset": "claude-code",
                                                       "task": "t", **s}))


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """Five sessions: two finished (completed, failed), three not."""
    statuses = {"a-done": "completed", "b-failed": "failed", "c-run": "running", "d-paused": "paused",
                "e-cancelled": "cancelled"}
    srv, client = module_server(tmp_path_factory, lambda home: write_sessions(
        home, [{"id": i, "status": st, "detections_count": 9} for i, st in statuses.items()]))
    yield client
    srv.kill()


@pytest.fixture(scope="module")
def running_only(tmp_path_factory):
    srv, client = module_server(tmp_path_factory, lambda home: write_sessions(
        home, [{"id": "r1", "status": "running"}, {"id": "r2", "status": "pending"}]))
    yield client
    srv.kill()


def test_improve_without_finished_sessions(running_only):
    out = running_only.post("/api/v1/meta/improve", {})
    assert out == {"status": "not_enough_data",
                   "message": "No completed sessions to analyze. Run some agent sessions first.",
                   "sessions_available": 2, "completed_sessions": 0}
    w = running_only.get("/api/v1/meta/weaknesses")
    assert (w["session_count"], w["completed_sessions"]) == (2, 0)
    assert running_only.get("/api/v1/meta/ab-tests")["sessions_available"] == 2


def test_improve_counts_only_finished_sessions(mixed):
    out = mixed.post("/api/v1/meta/improve", {"ignored": True})
    assert_sorted_keys(out)
    # Loaded sessions carry no tool statistics, so nothing is found.
    assert out == {"status": "completed", "sessions_analyzed": 2, "weaknesses_found": 0, "weaknesses": [],
                   "message": "Analyzed 2 sessions, found 0 weakness patterns"}
    # Any JSON body will do; the dashboard sends {}.
    assert mixed.post("/api/v1/meta/improve", raw="[]")["sessions_analyzed"] == 2


def test_listings_cover_every_session(mixed):
    w = mixed.get("/api/v1/meta/weaknesses")
    assert_sorted_keys(w)
    # Detection lists are not restored from files: only their count was saved.
    assert w == {"weaknesses": [], "total": 0, "session_count": 5, "completed_sessions": 2,
                 "total_detections": 0, "total_interventions": 0}
    e = mixed.get("/api/v1/meta/edits")
    assert e == {"edits": [], "total": 0, "completed_sessions": 2}
    ab = mixed.get("/api/v1/meta/ab-tests")
    assert ab == {"ab_tests": [], "total": 0, "sessions_available": 5,
                  "message": "A/B testing requires 2+ completed sessions with different harness configs"}


@pytest.mark.parametrize("raw_id,decoded", [
    ("0b8c0a54-0000-4000-8000-000000000000", "0b8c0a54-0000-4000-8000-000000000000"),
    ("anything", "anything"),
    ("..%2F..%2Fetc%2Fpasswd", "../../etc/passwd"),
    ("%E2%80%94", "\u2014"),
])
def test_accept_and_reject_only_acknowledge(mixed, raw_id, decoded):
    assert mixed.post(f"/api/v1/meta/edits/{raw_id}/accept") == {"accepted": decoded, "status": "rule_updated"}
    assert mixed.post(f"/api/v1/meta/edits/{raw_id}/reject") == {"rejected": decoded}
    assert mixed.get("/api/v1/meta/weaknesses")["session_count"] == 5


def test_request_layer_rejections(mixed):
    for raw in ["", "{"]:
        status, payload = mixed.call("POST", "/api/v1/meta/improve", raw=raw)
        assert status == 400 and "error" in payload
    status, _ = mixed.call("POST", "/api/v1/meta/edits/%zz/accept")
    assert status == 400
    status, _ = mixed.call("GET", "/api/v1/meta/improve")
    assert status == 405


def test_weaknesses_of_ingested_sessions(start_server, free_port):
    """The captured hook inputs of two sessions, ingested as the hook script
    posts them: the second ends with two failed calls out of three."""
    from test_ingest import captured_inputs, envelope

    srv = start_server(free_port)
    srv.wait_ready()
    client = Api(srv.bound_port)
    inputs = captured_inputs()
    for i, hook_input in enumerate(inputs):
        client.post("/api/v1/ingest/event", envelope(hook_input, timestamp=1700000000000 + i))
    failing = inputs[-1]["session_id"]
    assert failing != inputs[0]["session_id"]

    out = client.post("/api/v1/meta/improve", {})
    assert out["status"] == "completed" and out["sessions_analyzed"] == 2
    groups = {g["pattern"]: g for g in out["weaknesses"]}
    assert groups["high_tool_error_rate"]["count"] == 1
    assert groups["high_tool_error_rate"]["severity"] == "critical"
    assert groups["high_tool_error_rate"]["instances"] == [{
        "agent_type": "claude-code", "count": 1, "detail": "67% tool error rate (2 errors / 3 calls)",
        "pattern": "high_tool_error_rate", "session_id": failing, "severity": "critical"}]
    assert out["weaknesses_found"] == sum(g["count"] for g in out["weaknesses"])

    listing = client.get("/api/v1/meta/weaknesses")
    assert {"pattern": "tool_errors", "session_id": failing, "agent_type": "claude-code",
            "detail": "2 tool errors across 2 tools"} in listing["weaknesses"]
    assert listing["session_count"] == 2 and listing["completed_sessions"] == 2
    # Two failed calls out of three are too few to raise a finding.
    assert listing["total_detections"] == 0

    first = client.get("/api/v1/meta/edits")
    second = client.get("/api/v1/meta/edits")
    threshold = [e for e in first["edits"] if e["rule"] == "tool_error_threshold"]
    assert threshold == [{"id": threshold[0]["id"], "rule": "tool_error_threshold", "session_id": failing,
                          "change": "Lower tool error threshold from 0.2 to 0.15 for claude-code sessions",
                          "impact": "high"}]
    assert UUID.fullmatch(threshold[0]["id"])
    assert [(e["rule"], e["change"]) for e in first["edits"]] == [(e["rule"], e["change"]) for e in second["edits"]]
    assert {e["id"] for e in first["edits"]}.isdisjoint(e["id"] for e in second["edits"])
    assert client.post(f"/api/v1/meta/edits/{threshold[0]['id']}/accept") == {
        "accepted": threshold[0]["id"], "status": "rule_updated"}
