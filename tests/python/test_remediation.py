"""Live remediation over POST /api/v1/ingest/hook: the server-wide mode
(observe by default, advise, enforce), what the hook answers carry, the
enforce block and its lifting, and where delivered interventions show up.
The real CLI runs are in test_claude_cli_remediation.py."""

import json
import subprocess
import sys

import pytest

from conftest import child_env
from test_ingest import NO_MODEL_ENV, Client

AWS_KEY = "AKIAIOSFODNN7EXAMPLE"


def hook(session, name, tool=None, tool_input=None, response=None):
    body = {"session_id": session, "hook_event_name": name, "cwd": "/tmp/p", "transcript_path": ""}
    if tool:
        body["tool_name"] = tool
        body["tool_input"] = tool_input or {}
    if response is not None:
        body["tool_response"] = response
    if name == "UserPromptSubmit":
        body["prompt"] = "look at the notes"
    return body


def read_four_times(c, session):
    """The hook calls of a session that reads one file four times; the
    answers of its PostToolUse calls."""
    c.post("/api/v1/ingest/hook", hook(session, "SessionStart"))
    c.post("/api/v1/ingest/hook", hook(session, "UserPromptSubmit"))
    answers = []
    for _ in range(4):
        args = {"file_path": "/tmp/p/NOTES.md"}
        assert c.post("/api/v1/ingest/hook", hook(session, "PreToolUse", "Read", args)) == {}
        answers.append(c.post("/api/v1/ingest/hook", hook(session, "PostToolUse", "Read", args,
                                                          {"type": "text", "file": {"content": "milk"}})))
    return answers


def leak_secret(c, session):
    """A Bash call whose output holds an AWS key; the PostToolUse answer."""
    args = {"command": "cat aws.env"}
    c.post("/api/v1/ingest/hook", hook(session, "SessionStart"))
    c.post("/api/v1/ingest/hook", hook(session, "PreToolUse", "Bash", args))
    return c.post("/api/v1/ingest/hook", hook(session, "PostToolUse", "Bash", args,
                                              {"stdout": f"AWS_ACCESS_KEY_ID={AWS_KEY}\n", "stderr": ""}))


def bash_pre(c, session):
    return c.post("/api/v1/ingest/hook", hook(session, "PreToolUse", "Bash", {"command": "touch marker"}))


def put(c, body):
    status, data = c.raw("PUT", "/api/v1/harness", json.dumps(body), {"Content-Type": "application/json"})
    assert status == 200
    return json.loads(data)


def context(answer):
    return answer.get("hookSpecificOutput", {}).get("additionalContext", "")


@pytest.fixture
def advise_server(start_server, free_port, tmp_home):
    srv = start_server(free_port, home=tmp_home, env=NO_MODEL_ENV, remediation="advise")
    srv.wait_ready()
    c = Client(srv.bound_port)
    yield srv, c
    c.close()


def test_modes_from_serve_and_the_harness_api(advise_server):
    srv, c = advise_server
    cfg = c.get("/api/v1/harness")
    assert (cfg["remediation"], cfg["remediation_effective"]) == ("advise", "advise")

    # advise: the loop nudge rides on a PostToolUse answer, once.
    answers = read_four_times(c, "adv")
    nudges = [a for a in answers if "Loop detected: 'Read'" in context(a)]
    assert len(nudges) == 1, answers
    out = nudges[0]["hookSpecificOutput"]
    assert out["hookEventName"] == "PostToolUse"
    assert out["additionalContext"].startswith("tavri harness: ")
    # A secret in advise is advice, and no call is denied.
    assert "circuit break" in context(leak_secret(c, "adv-secret"))
    assert bash_pre(c, "adv-secret") == {}

    # The same runs in observe answer nothing at all.
    assert put(c, {"type": "remediation", "id": "observe"})["remediation"] == "observe"
    assert read_four_times(c, "obs") == [{}, {}, {}, {}]
    assert leak_secret(c, "obs-secret") == {}
    detail = c.get("/api/v1/sessions/obs")
    assert detail["remediation"] == {"blocked": None, "delivered": [], "delivered_count": 0}
    # Answering changes nothing the pipeline records: the same calls give
    # the same findings and interventions in either mode.
    advised = c.get("/api/v1/sessions/adv")
    for key in ("detections", "strategy_results", "interventions"):
        assert advised["pipeline"][key] == detail["pipeline"][key], key
    assert (advised["event_count"], advised["tokens"]) == (detail["event_count"], detail["tokens"])

    # A word that is not a mode changes nothing; the old answers stay.
    bad = put(c, {"type": "remediation", "id": "loud"})
    assert bad["updated"] is False and "observe" in bad["error"]
    assert c.get("/api/v1/harness")["remediation"] == "observe"
    toggled = put(c, {"type": "observer", "id": "token", "enabled": True})
    assert set(toggled) == {"observers", "detectors", "strategies", "updated", "type", "id", "enabled"}

    # dry_run forces observe whatever the mode.
    put(c, {"type": "remediation", "id": "enforce"})
    put(c, {"type": "intervention", "id": "x", "enabled": False})
    cfg = c.get("/api/v1/harness")
    assert (cfg["dry_run"], cfg["remediation"], cfg["remediation_effective"]) == (True, "enforce", "observe")
    assert leak_secret(c, "dry") == {}
    assert bash_pre(c, "dry") == {}


def test_delivered_interventions_in_detail_analysis_and_file(advise_server, tmp_home):
    srv, c = advise_server
    read_four_times(c, "rec")
    detail = c.get("/api/v1/sessions/rec")["remediation"]
    assert detail["delivered_count"] >= 1 and detail["blocked"] is None
    entry = next(d for d in detail["delivered"] if d["strategy"] == "nudge" and d["category"] == "loop")
    assert (entry["hook"], entry["tool"], entry["category"], entry["intervention"], entry["kind"]) == \
        ("PostToolUse", "Read", "loop", "Nudge", "context")
    assert entry["text"].startswith("tavri harness: Loop detected: 'Read'")
    assert entry["at"].endswith("+00:00")
    assert c.get("/api/v1/sessions/rec/analysis")["remediation"] == detail
    assert srv.interrupt() == 0
    saved = json.loads((tmp_home / ".tavri" / "sessions" / "rec.json").read_text())
    assert [d["text"] for d in saved["remediation"]["delivered"]] == [d["text"] for d in detail["delivered"]]


def test_enforce_denies_tool_calls_until_resumed(start_server, free_port, tmp_home):
    srv = start_server(free_port, home=tmp_home, env=NO_MODEL_ENV, remediation="enforce")
    srv.wait_ready()
    c = Client(srv.bound_port)
    notice = context(leak_secret(c, "enf"))
    assert notice.startswith("tavri harness: circuit break") and "denied until the user resumes" in notice
    assert AWS_KEY not in notice
    for _ in range(2):
        answer = bash_pre(c, "enf")["hookSpecificOutput"]
        assert (answer["hookEventName"], answer["permissionDecision"]) == ("PreToolUse", "deny")
        assert answer["permissionDecisionReason"].startswith("tavri harness: tool call denied: circuit break")
    assert c.get("/api/v1/sessions/enf")["remediation"]["blocked"]["intervention"] == "CircuitBreak"
    # Another session is not blocked.
    assert bash_pre(c, "other") == {}

    resumed = c.post("/api/v1/sessions/enf/resume", {})
    assert resumed["resumed"] == "enf" and resumed["unblocked"] is True
    assert c.get("/api/v1/sessions/enf")["remediation"]["blocked"] is None
    # The leaked key was reported once; nothing raises the block again.
    # Advice still flows in enforce: four identical calls are a loop.
    for _ in range(4):
        assert bash_pre(c, "enf") == {}
        after = context(c.post("/api/v1/ingest/hook", hook("enf", "PostToolUse", "Bash", {"command": "touch marker"},
                                                           {"stdout": "", "stderr": ""})))
    assert after.startswith("tavri harness: Loop detected: 'Bash'") and "circuit break" not in after
    assert bash_pre(c, "enf") == {}
    # Without a block the answer is the one it always was.
    assert c.post("/api/v1/sessions/enf/resume", {}) == {"resumed": "enf", "status": "channel_full"}
    delivered = c.get("/api/v1/sessions/enf")["remediation"]["delivered"]
    assert [(d["kind"], d["strategy"]) for d in delivered] == \
        [("context", "circuit_break"), ("deny", "circuit_break"), ("deny", "circuit_break"), ("context", "nudge")]
    c.close()
    assert srv.interrupt() == 0


def test_other_roads_stay_silent_and_bad_input_answers_empty(start_server, free_port, tmp_home):
    srv = start_server(free_port, home=tmp_home, env=NO_MODEL_ENV, remediation="enforce")
    srv.wait_ready()
    c = Client(srv.bound_port)
    leak_secret(c, "blk")
    # The event endpoint answers its pipeline result, never a hook decision.
    answer = c.event({"hookName": "PreToolUse", "sessionId": "blk", "agentClass": "claude-code",
                      "toolName": "Bash", "payload": {"tool_input": {"command": "ls"}}})
    assert "hookSpecificOutput" not in answer
    for body in ({}, {"hook_event_name": 5}, {"hook_event_name": "PreToolUse", "session_id": ["x"]}, []):
        assert c.post("/api/v1/ingest/hook", body) == {}
    c.close()
    assert srv.interrupt() == 0


@pytest.mark.parametrize("call, error, text", [
    ("serve(remediation='loud')", ValueError, "'observe', 'advise' or 'enforce', not 'loud'"),
    ("serve(remediation=1)", TypeError, "remediation"),
    ("serve(3000, 'command', 'observe', 4)", TypeError, "at most 3 arguments"),
])
def test_serve_rejects_bad_remediation_arguments(call, error, text):
    import tavri_sdk
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        eval("tavri_sdk." + call, {"tavri_sdk": tavri_sdk})


def test_cli_rejects_an_unknown_mode(tmp_home):
    proc = subprocess.run([sys.executable, "-m", "tavri_sdk", "serve", "--remediation", "loud"],
                          capture_output=True, text=True, timeout=60,
                          env=child_env(tmp_home, {**NO_MODEL_ENV, "PYTHONPATH": ":".join(sys.path)}))
    assert proc.returncode == 2
    assert "--remediation" in proc.stderr and "invalid choice: 'loud'" in proc.stderr
