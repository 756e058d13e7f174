"""The real Claude Code CLI (pinned in tests/e2e) with its own telemetry on,
offline against the model stand-in, posting OTLP to the server beside its
http hooks: once per protocol (http/protobuf set up by `tavri hooks install
--telemetry` in the settings, http/json through the environment), a rate
limit answered 429 and then 200, and a subagent started by a Task call."""

import json
import os
import subprocess
import sys

import pytest

from conftest import child_env
from serverproc import token_for
from model_standin import ModelStandIn
from test_claude_cli import CLAUDE, PROMPT, SCRIPT, run_claude, wait_for
from test_ingest import NO_MODEL_ENV, Client

pytestmark = pytest.mark.skipif(not CLAUDE.exists(), reason="the Claude Code CLI is not installed (scripts/install.sh)")

# The model the CLI prices 1,200 input and 42 output tokens at 0.00564 USD.
MODEL = "claude-opus-5-5"
SESSION_COST = 0.01692


def telemetry_env(port, protocol):
    """What `tavri hooks install --telemetry` writes, the install token included."""
    return {"CLAUDE_CODE_ENABLE_TELEMETRY": "1", "OTEL_LOGS_EXPORTER": "otlp", "OTEL_METRICS_EXPORTER": "otlp",
            "OTEL_EXPORTER_OTLP_PROTOCOL": protocol, "OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{port}",
            "OTEL_EXPORTER_OTLP_HEADERS": f"Authorization=Bearer {token_for(port)}"}


def serve(start_server, free_port, home):
    srv = start_server(free_port, home=home, env=NO_MODEL_ENV, hooks="http")
    srv.wait_ready()
    workdir = home / "project"
    workdir.mkdir(exist_ok=True)
    (workdir / "NOTES.md").write_text("# Notes\nremember the milk\n")
    return srv, workdir, Client(srv.bound_port)


def finished_session(c, requests=1):
    """The one session, once it has ended and its telemetry counts `requests`
    model requests (the CLI exports while it exits)."""
    def ready():
        sessions = c.get("/api/v1/sessions")["sessions"]
        if len(sessions) != 1 or sessions[0]["status"] != "completed":
            return None
        detail = c.get(f"/api/v1/sessions/{sessions[0]['id']}")
        t = detail["telemetry"]
        return detail if t and t["api_requests"] >= requests else None
    detail = wait_for(ready, timeout=30)
    assert detail, c.get("/api/v1/sessions")
    return detail


@pytest.mark.parametrize("protocol", ["http/protobuf", "http/json"])
def test_real_cli_telemetry_joins_its_session(start_server, free_port, tmp_home, protocol):
    srv, workdir, c = serve(start_server, free_port, tmp_home)
    extra = {}
    if protocol == "http/protobuf":
        # The opt-in set-up: the variables go into the settings' env.
        r = subprocess.run([sys.executable, "-m", "tavri_sdk", "hooks", "install", "--mode", "http", "--port",
                            str(srv.bound_port), "--telemetry"], env=child_env(tmp_home), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "OTEL_EXPORTER_OTLP_ENDPOINT" in json.loads((tmp_home / ".claude" / "settings.json").read_text())["env"]
    else:
        extra = telemetry_env(srv.bound_port, protocol)
    with ModelStandIn(SCRIPT) as standin:
        run_claude(tmp_home, workdir, standin, extra_env=extra, model=MODEL)
    assert len(standin.main_requests()) == 3

    detail = finished_session(c, requests=3)
    t = detail["telemetry"]
    assert {k: t[k] for k in t if not k.endswith("_p50")} == {
        "api_requests": 3, "api_errors": 0, "cost_usd": pytest.approx(SESSION_COST, abs=1e-12),
        "input_tokens": 3 * 1200, "output_tokens": 3 * 42, "cache_read_tokens": 0, "cache_creation_tokens": 0}
    assert t["duration_ms_p50"] >= 0 and t["ttft_ms_p50"] >= 0
    # The cost the CLI computed, as its own transcript also says.
    assert detail["transcript"]["cli_cost_usd"] == pytest.approx(t["cost_usd"], abs=1e-12)
    assert (detail["tokens"]["data_source"], detail["tokens"]["cost_source"]) == ("telemetry", "telemetry")

    analysis = c.get(f"/api/v1/sessions/{detail['id']}/analysis")
    requests = analysis["api_requests"]
    assert len(requests) == 3
    assert {(r["input_tokens"], r["output_tokens"], r["error"], r["agent_id"]) for r in requests} == {(1200, 42, None, None)}
    assert len({r["prompt_id"] for r in requests}) == 1
    # Each hook tool call carries what telemetry said of it.
    calls = [(i["tool"], i["agent_id"], i["telemetry"]["decision"], i["telemetry"]["success"])
             for i in analysis["tool_instances"]]
    assert calls == [("Read", None, "accept", True), ("Bash", None, "accept", False)]
    assert all(i["tool_use_id"].startswith("toolu_") for i in analysis["tool_instances"])
    c.close()
    assert srv.interrupt() == 0


def test_rate_limit_then_success_is_counted_and_found(start_server, free_port, tmp_home):
    srv, workdir, c = serve(start_server, free_port, tmp_home)
    one_turn = [{"blocks": [{"type": "text", "text": "Done."}], "errors": [429]}]
    with ModelStandIn(one_turn) as standin:
        out = run_claude(tmp_home, workdir, standin, prompt="say done", model=MODEL,
                         extra_env=telemetry_env(srv.bound_port, "http/protobuf"))
    assert "Done." in out.stdout and len(standin.main_requests()) == 2

    detail = finished_session(c, requests=1)
    # The CLI's telemetry reports only the request that succeeded; the
    # retried 429 comes from its transcript (read at Stop).
    assert (detail["telemetry"]["api_requests"], detail["telemetry"]["api_errors"]) == (1, 1)
    analysis = c.get(f"/api/v1/sessions/{detail['id']}/analysis")
    errors = [r["error"] for r in analysis["api_requests"] if r["error"]]
    assert [(e["status_code"], e["attempt"]) for e in errors] == [(429, 1)]
    assert analysis["api_requests"][0]["error"] is not None  # the failed attempt came first
    found = [d for d in analysis["detection_details"] if d["category"] == "resource_exhaustion"]
    assert len(found) == 1 and found[0]["severity"] == "Warning"
    assert "answered 429 (attempt 1)" in found[0]["description"] and "not stalled" in found[0]["description"]
    c.close()
    assert srv.interrupt() == 0


def test_subagent_session_is_attributed_and_totalled(start_server, free_port, tmp_home):
    srv, workdir, c = serve(start_server, free_port, tmp_home)
    sub = [[{"type": "tool_use", "name": "Read", "input": {"file_path": str(workdir / "NOTES.md")}}],
           [{"type": "text", "text": "The notes say: remember the milk."}]]
    task = [[{"type": "tool_use", "name": "Task", "script": sub,
              "input": {"description": "read notes", "prompt": "SUBAGENT-TASK: read NOTES.md",
                        "subagent_type": "general-purpose"}}],
            [{"type": "text", "text": "The subagent read the notes."}]]
    with ModelStandIn(task) as standin:
        run_claude(tmp_home, workdir, standin, prompt="have a subagent read NOTES.md", model=MODEL,
                   tools="Read,Task", extra_env=telemetry_env(srv.bound_port, "http/protobuf"))
    # Every request of an agent loop, the subagent's included.
    total = sum(1 for r in standin.requests if r["conversation"])

    detail = finished_session(c, requests=total)
    sid = detail["id"]

    def subagent_stopped():
        a = c.get(f"/api/v1/sessions/{sid}/analysis")
        return a if a["subagents"] and a["subagents"][0]["stopped_at"] else None
    analysis = wait_for(subagent_stopped)
    assert analysis, c.get(f"/api/v1/sessions/{sid}/analysis")["subagents"]
    [agent] = analysis["subagents"]
    assert agent["agent_type"] == "general-purpose" and agent["tool_calls"] == 1
    # Its two model requests, by telemetry.
    assert (agent["input_tokens"], agent["output_tokens"]) == (2 * 1200, 2 * 42)
    assert agent["cost_usd"] == pytest.approx(SESSION_COST / 3 * 2, abs=1e-12)
    assert agent["started_at"] <= agent["stopped_at"]
    # Its Read call is attributed to it; the Task call to the main agent.
    calls = {(i["tool"], i["agent_id"]) for i in analysis["tool_instances"]}
    assert ("Read", agent["agent_id"]) in calls and ("Agent", None) in calls
    assert sum(r["agent_id"] == agent["agent_id"] for r in analysis["api_requests"]) == 2
    # Its transcript was read too: the session's token totals include the
    # subagent's messages, each counted once.
    assert analysis["token_analysis"]["input_tokens"] == total * 1200
    assert detail["telemetry"]["api_requests"] == total
    c.close()
    assert srv.interrupt() == 0
