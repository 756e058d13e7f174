"""Session views over real HTTP: the session API, the analysis report, the
audit trail and analytics. Sessions are written as stored session files
into the temporary home before the server starts, so these tests need no
ingestion."""

import http.client
import json
import urllib.parse

import pytest

from conftest import ServerProcess, find_free_ports

TS = "2023-11-14T22:13:{:02d}Z"


def call(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path)
    r = c.getresponse()
    data = r.read()
    c.close()
    assert r.status == 200, (method, path, r.status, data)
    body = json.loads(data)
    assert list(body) == sorted(body)
    return body


def ev_start(sec, tool, args, agent="main"):
    return {"type": "tool_call_start", "agent_id": agent, "tool": tool, "args": args, "timestamp": TS.format(sec)}


def ev_end(sec, tool, content, is_error=False, ms=0, agent="main"):
    return {"type": "tool_call_end", "agent_id": agent, "tool": tool,
            "result": {"content": content, "is_error": is_error, "duration_ms": ms, "token_count": 0},
            "timestamp": TS.format(sec)}


def ev_prompt(sec, text):
    return {"type": "message_sent", "from": "user", "to": ["main"], "content": {"type": "text", "text": text},
            "timestamp": TS.format(sec)}


# Oldest first here; written newest first, as the server stores them.
WORK_EVENTS = [
    {"type": "started", "agent_id": "main", "task": "fix the login bug", "timestamp": TS.format(0)},
    ev_prompt(1, "please fix the login bug"),
    ev_start(2, "Read", {"file_path": "/repo/login.py"}),
    ev_end(3, "Read", "Read /repo/login.py\nResult: " + "x" * 1000, ms=120),
    ev_end(4, "Bash", "Command: pytest -q\nResult: 1 failed", is_error=True, ms=80),
    {"type": "context_pressure", "agent_id": "main", "current_ratio": 0.9, "trend": 0.05,
     "timestamp": TS.format(5)},
    {"type": "completed", "agent_id": "main", "summary": "Session completed", "timestamp": TS.format(6)},
]

HEALTH = {"agent_id": "main", "overall": 0.55, "trend": "Degrading",
          "dimensions": {"token_efficiency": 1.0, "latency": 0.5, "cost": 1.0, "accuracy": 1.0,
                         "orchestration": 1.0, "communication": None, "security": 0.7, "reliability": 1.0,
                         "context_quality": 0.1, "memory": None, "compliance": 1.0, "diversity": None}}

SESSIONS = {
    "work-1": {"id": "work-1", "task": "fix the login bug", "agent_type": "claude-code", "preset": "claude-code",
               "status": "completed", "stop_reason": "end_turn", "model_name": "claude-opus-4-8",
               "total_input_tokens": 1500, "total_output_tokens": 300, "total_cache_read": 100,
               "total_cache_write": 0, "prompt_history": ["please fix the login bug"], "user_prompt_count": 1,
               "subagent_count": 0, "health_score": HEALTH, "events": list(reversed(WORK_EVENTS))},
    "idle-2": {"id": "idle-2", "task": "(live agent session)", "agent_type": "cursor", "preset": "cursor",
               "status": "running"},
    "paused-3": {"id": "paused-3", "task": "t", "status": "paused"},
    "a b/é": {"id": "a b/é", "task": "odd id", "status": "pending"},
}


def file_stem(sid):
    """The file name the server stores a session id under."""
    plain = sid and not sid.startswith(".") and all(c.isascii() and (c.isalnum() or c in "._-") for c in sid)
    return sid if plain else "~" + sid.encode().hex()


def write_sessions(home, sessions):
    d = home / ".tavri" / "sessions"
    d.mkdir(parents=True, exist_ok=True)
    for sid, s in sessions.items():
        (d / f"{file_stem(sid)}.json").write_text(json.dumps(s), encoding="utf-8")
    return d


def quoted(sid):
    return urllib.parse.quote(sid, safe="")


@pytest.fixture(scope="module")
def views_server(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    write_sessions(home, SESSIONS)
    srv = ServerProcess(find_free_ports(1), home)
    srv.wait_ready()
    yield srv
    srv.kill()


def test_list_detail_and_not_found(views_server):
    port = views_server.bound_port
    listing = call(port, "GET", "/api/v1/sessions")
    assert listing["total"] == 4
    entries = listing["sessions"]
    assert sorted(e["id"] for e in entries) == sorted(SESSIONS)
    times = [e["created_at"] for e in entries]
    assert times == sorted(times, reverse=True)
    assert all(t.endswith("+00:00") for t in times)
    # Stable from call to call.
    assert [e["id"] for e in call(port, "GET", "/api/v1/sessions")["sessions"]] == [e["id"] for e in entries]

    work = next(e for e in entries if e["id"] == "work-1")
    assert work["status"] == "completed" and work["model"] == "claude-opus-4-8"
    assert work["total_tokens"] == 1800 and work["tool_calls"] == 0
    assert work["stop_reason"] == "end_turn" and work["completed_at"] is None
    assert work["health_score"]["overall"] == 0.55 and work["health_score"]["trend"] == "Degrading"
    assert work["pipeline"] == {"event_count": 7, "observation_count": 0, "detection_count": 0,
                                "intervention_count": 0}
    idle = next(e for e in entries if e["id"] == "idle-2")
    assert idle["health_score"] is None and idle["model"] is None and idle["stop_reason"] is None
    assert set(work) == {"id", "task", "agent_type", "status", "created_at", "completed_at", "health_score",
                         "total_tokens", "tool_calls", "model", "stop_reason", "pipeline"}

    detail = call(port, "GET", "/api/v1/sessions/work-1")
    assert set(detail) == {"id", "task", "agent_type", "preset", "status", "created_at", "completed_at",
                           "health_score", "result", "event_count", "pipeline", "tokens", "transcript",
                           "remediation", "telemetry"}
    assert detail["transcript"] is None  # no transcript file was ever read
    assert detail["telemetry"] is None  # nor any telemetry received
    # Nothing told to the agent: the server observes by default.
    assert detail["remediation"] == {"blocked": None, "delivered": [], "delivered_count": 0}
    assert detail["result"] is None and detail["event_count"] == 7 and detail["preset"] == "claude-code"
    assert detail["pipeline"] == {"observations": [], "detections": [], "strategy_results": [],
                                  "interventions": [], "total_observations": 0, "total_detections": 0,
                                  "total_interventions": 0}
    # Ids that need escaping in a path work too.
    assert call(port, "GET", "/api/v1/sessions/" + quoted("a b/é"))["task"] == "odd id"
    assert call(port, "GET", "/api/v1/sessions/nope") == {"error": "session not found", "id": "nope"}


def test_create_pause_resume_and_checkpoints(views_server):
    port = views_server.bound_port
    created = call(port, "POST", "/api/v1/sessions")
    assert created["error"] == "Manual session creation is disabled."
    assert created["message"] == "Sessions are created automatically when you use your AI agent."
    assert created["how"] == "Just use Claude Code, LangGraph, CrewAI, or any agent normally."
    assert created["dashboard"].startswith("Open http://") and ":3000" in created["dashboard"]
    assert created["dashboard"].endswith(" to see auto-detected sessions.")
    assert call(port, "GET", "/api/v1/sessions")["total"] == 4

    # Nothing consumes the intervention queue, so the offer is refused and
    # the session keeps its status.
    assert call(port, "POST", "/api/v1/sessions/idle-2/pause") == {"paused": "idle-2", "status": "channel_full"}
    assert call(port, "POST", "/api/v1/sessions/idle-2/resume") == {"resumed": "idle-2", "status": "channel_full"}
    assert call(port, "GET", "/api/v1/sessions/idle-2")["status"] == "running"
    assert call(port, "POST", "/api/v1/sessions/nope/pause") == {"error": "session not found"}
    assert call(port, "POST", "/api/v1/sessions/nope/resume") == {"error": "session not found"}
    expected = {"checkpoints": [], "message": "Checkpoints not yet persisted to API"}
    assert call(port, "GET", "/api/v1/sessions/work-1/checkpoints") == expected
    assert call(port, "GET", "/api/v1/sessions/nope/checkpoints") == expected


def test_analysis_report(views_server):
    port = views_server.bound_port
    r = call(port, "GET", "/api/v1/sessions/work-1/analysis")
    assert r["session_id"] == "work-1" and r["status"] == "completed" and r["preset"] == "claude-code"
    assert r["model_family"] == "Claude Opus" and r["model"] == "claude-opus-4-8"
    assert r["stop_analysis"] == "✅ Completed: end_turn"
    assert r["health_verdict"] == "Degraded — multiple issues detected"
    assert isinstance(r["duration_secs"], int) and r["duration_display"].endswith("s")

    tokens = r["token_analysis"]
    assert tokens["input_price_per_1m"] == pytest.approx(15) and tokens["output_price_per_1m"] == pytest.approx(75)
    assert tokens["cache_hit_pct"] == pytest.approx(6.67, abs=0.005)
    assert tokens["is_estimated"] is False and tokens["data_source"] == "transcript"
    assert tokens["tokens_per_event"] == pytest.approx(1800 / 7)
    assert r["recommendations"] == ["Low cache hit rate — enable prompt caching to reduce costs"]

    log = r["event_log"]
    assert [e["seq"] for e in log] == [1, 2, 3, 4, 5, 6, 7]
    assert [e["type"] for e in log] == ["session_start", "user_prompt", "tool_start", "tool_end", "tool_end",
                                       "context_pressure", "session_end"]
    assert [e["icon"] for e in log] == ["▶", "💬", "→", "←", "←", "📐", "✓"]
    assert r["event_count"] == 7
    read_end = log[3]
    assert read_end["result_full_len"] == 1028
    assert read_end["result"].endswith("... [528 more chars]") and len(read_end["result"]) == 500 + 20
    assert log[4]["status"] == "FAILED" and log[5]["pressure_pct"] == 90
    assert log[0]["time"] == "2023-11-14T22:13:00+00:00"

    inst = r["tool_instances"]
    assert [(i["seq"], i["args_display"]) for i in inst] == [(4, "Read /repo/login.py"), (5, "$ Command: pytest -q")]
    assert inst[0]["result"].endswith("... [1028 total chars]")

    prompts = r["prompt_instances"]
    assert len(prompts) == 1
    assert prompts[0]["following_tool_calls"] == 2 and prompts[0]["first_response_latency_ms"] == 120
    assert r["prompt_history"] == [{"index": 1, "text": "please fix the login bug", "length": 24,
                                    "estimated_tokens": 6}]

    hooks = [(g["hook"], g["count"]) for g in r["hook_trace"]]
    assert hooks == [("SessionStart", 1), ("UserPromptSubmit", 1), ("PreToolUse", 1), ("PostToolUse", 1),
                     ("PostToolUseFailure", 1), ("PreCompact", 1), ("SessionEnd", 1)]
    assert r["hook_trace"][0]["description"] == "Session begins — first contact from agent"
    assert r["session_summary"]["total_events"] == 7 and r["session_summary"]["user_prompts"] == 1
    assert r["detector_report"]["by_category"] == [] and r["observation_details"] == []


def test_analysis_of_idle_and_unknown_sessions(views_server):
    port = views_server.bound_port
    r = call(port, "GET", "/api/v1/sessions/idle-2/analysis")
    assert r["stop_analysis"] == "🟢 Still running"
    assert r["health_verdict"] == "No health data yet"
    assert r["model_family"] == "unknown (using default)"
    assert r["event_log"] == [] and r["recommendations"] == []
    assert r["context_analysis"]["status"] == "healthy"
    assert r["token_analysis"]["is_estimated"] is True
    assert call(port, "GET", "/api/v1/sessions/nope/analysis") == {"error": "session not found", "id": "nope"}


def test_audit_routes(views_server):
    port = views_server.bound_port
    audit = call(port, "GET", "/api/v1/sessions/work-1/audit?type=tool_call_end&q=a%20b")
    assert audit["count"] == 7 and len(audit["events"]) == 7
    assert [e["type"] for e in audit["events"]][:3] == ["started", "message_sent", "tool_call_start"]
    assert audit["filters"] == {"type": "tool_call_end", "q": "a b"}
    assert call(port, "GET", "/api/v1/sessions/idle-2/audit")["filters"] == {}
    assert call(port, "GET", "/api/v1/sessions/nope/audit") == {"session_id": "nope", "events": [],
                                                                "error": "session not found"}

    report = call(port, "GET", "/api/v1/sessions/work-1/audit/report")
    assert report == {"session_id": "work-1", "task": "fix the login bug", "agent_type": "claude-code",
                      "status": "completed", "events_count": 7, "result": None,
                      "harness_effectiveness": "passive"}
    assert call(port, "GET", "/api/v1/sessions/nope/audit/report") == {"error": "session not found"}

    assert call(port, "GET", "/api/v1/sessions/work-1/audit/export?format=csv") == {
        "session_id": "work-1", "format": "csv", "events": 7, "exported": True}
    assert call(port, "GET", "/api/v1/sessions/work-1/audit/export")["format"] == "json"
    assert call(port, "GET", "/api/v1/sessions/nope/audit/export") == {
        "session_id": "nope", "format": "json", "events": 0, "exported": True}

    replay = call(port, "GET", "/api/v1/sessions/work-1/audit/replay")
    assert replay["bookmarks"] == [] and replay["timeline"] == audit["events"]
    assert call(port, "GET", "/api/v1/sessions/nope/audit/replay") == {"error": "session not found"}


def test_analytics(views_server):
    port = views_server.bound_port
    # Real aggregates: only work-1 holds tokens (1,800, priced by the
    # analysis's table for its model) and a health score.
    cost = call(port, "GET", "/api/v1/sessions/work-1/analysis")["token_analysis"]["effective_cost_usd"]
    assert cost > 0
    assert call(port, "GET", "/api/v1/analytics/overview") == {
        "total_sessions": 4, "completed": 1, "running": 1, "total_tokens": 1800, "total_cost": cost,
        "avg_health": 0.55, "interventions_total": 0}
    tokens = call(port, "GET", "/api/v1/analytics/tokens")["tokens"]
    assert sorted((t["session_id"], t["status"], t["tokens"]) for t in tokens) == sorted(
        [("work-1", "completed", 1800), ("idle-2", "running", 0), ("paused-3", "paused", 0), ("a b/é", "pending", 0)])
    costs = {c["session_id"]: c["cost"] for c in call(port, "GET", "/api/v1/analytics/costs")["costs"]}
    assert costs == {"work-1": cost, "idle-2": 0.0, "paused-3": 0.0, "a b/é": 0.0}
    assert call(port, "GET", "/api/v1/analytics/interventions") == {"interventions": [], "total": 0}
    assert call(port, "GET", "/api/v1/analytics/health") == {
        "health_trend": [{"session_id": "work-1", "overall": 0.55, "trend": "Degrading"}]}


def test_empty_store_views(start_server, free_port):
    srv = start_server(free_port)
    port = srv.wait_ready()
    assert call(port, "GET", "/api/v1/sessions") == {"sessions": [], "total": 0}
    assert call(port, "GET", "/api/v1/analytics/overview") == {
        "total_sessions": 0, "completed": 0, "running": 0, "total_tokens": 0, "total_cost": 0.0,
        "avg_health": 1.0, "interventions_total": 0}
    assert call(port, "GET", "/api/v1/analytics/tokens") == {"tokens": []}
    assert call(port, "GET", "/api/v1/analytics/costs") == {"costs": []}
    assert call(port, "GET", "/api/v1/analytics/health") == {"health_trend": []}
    assert call(port, "GET", "/api/v1/analytics/interventions") == {"interventions": [], "total": 0}


def test_deleted_session_does_not_come_back(start_server, tmp_home):
    sessions_dir = write_sessions(tmp_home, {k: SESSIONS[k] for k in ("work-1", "idle-2", "a b/é")})
    srv = start_server(find_free_ports(1))
    port = srv.wait_ready()
    assert call(port, "DELETE", "/api/v1/sessions/nope") == {"deleted": "nope"}
    assert call(port, "DELETE", "/api/v1/sessions/idle-2") == {"deleted": "idle-2"}
    assert not (sessions_dir / "idle-2.json").exists()
    assert call(port, "DELETE", "/api/v1/sessions/" + quoted("a b/é")) == {"deleted": "a b/é"}
    assert list(sessions_dir.iterdir()) == [sessions_dir / "work-1.json"]
    assert call(port, "GET", "/api/v1/sessions/idle-2") == {"error": "session not found", "id": "idle-2"}
    assert [s["id"] for s in call(port, "GET", "/api/v1/sessions")["sessions"]] == ["work-1"]
    assert srv.interrupt() == 0
    assert sorted(p.name for p in sessions_dir.iterdir() if p.name.startswith(("work", "idle"))) == ["work-1.json"]

    # Deleted sessions stay deleted after a restart, also one whose file the
    # previous run's shutdown save wrote.
    srv = start_server(find_free_ports(1))
    port = srv.wait_ready()
    assert [s["id"] for s in call(port, "GET", "/api/v1/sessions")["sessions"]] == ["work-1"]
    assert call(port, "DELETE", "/api/v1/sessions/work-1") == {"deleted": "work-1"}
    assert not (sessions_dir / "work-1.json").exists()
    assert srv.interrupt() == 0
    srv = start_server(find_free_ports(1))
    port = srv.wait_ready()
    assert call(port, "GET", "/api/v1/sessions")["total"] == 0


FIXTURES = __import__("pathlib").Path(__file__).resolve().parents[1] / "fixtures" / "claude-code-hooks.jsonl"


def hook_envelope(hook_input):
    """The envelope the Node.js hook script posts for one captured hook input."""
    name = hook_input["hook_event_name"]
    flags = {"startsSession": True} if name == "SessionStart" else (
        {"stopsSession": True} if name in ("SessionEnd", "Stop") else {})
    return {"agentClass": "claude-code", "sessionId": hook_input["session_id"], "agentId": "root",
            "hookName": name, "toolName": hook_input.get("tool_name", ""), "payload": hook_input,
            "flags": flags}


def test_views_of_ingested_claude_code_sessions(start_server, free_port):
    srv = start_server(free_port)
    port = srv.wait_ready()
    inputs = [json.loads(l) for l in FIXTURES.read_text().splitlines() if l.strip()]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for hook_input in inputs:
        c.request("POST", "/api/v1/ingest/event", body=json.dumps(hook_envelope(hook_input)),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        assert r.status == 200, r.read()
        r.read()
    c.close()
    first, second = inputs[0]["session_id"], inputs[-1]["session_id"]

    listing = call(port, "GET", "/api/v1/sessions")
    assert [s["id"] for s in listing["sessions"]] == [second, first]  # newest first
    assert [s["tool_calls"] for s in listing["sessions"]] == [3, 2]

    r = call(port, "GET", f"/api/v1/sessions/{first}/analysis")
    assert r["status"] == "completed" and r["stop_analysis"] == "✅ Completed: other"
    assert [e["type"] for e in r["event_log"]] == ["session_start", "user_prompt", "tool_start", "tool_end",
                                                   "tool_start", "tool_end", "session_end", "session_end"]
    assert [i["args_display"] for i in r["tool_instances"]] == ["Read /home/dev/project/README.txt",
                                                               "$ echo hello-from-fake-model"]
    assert r["prompt_instances"][0]["text"] == "Read the readme and say hello"
    assert r["prompt_instances"][0]["following_tool_calls"] == 2
    assert [(g["hook"], g["count"]) for g in r["hook_trace"]] == [
        ("SessionStart", 1), ("UserPromptSubmit", 1), ("PreToolUse", 2), ("PostToolUse", 2), ("SessionEnd", 2)]
    assert r["token_analysis"]["is_estimated"] is True
    assert r["health_score"] is not None and r["health_verdict"] != "No health data yet"
    assert r["observation_details"], "the observers' output is summarised per dimension"
    for group in r["observation_details"]:
        assert group["count"] >= 1 and group["latest"] == group["samples"][0] and group["description"]

    r = call(port, "GET", f"/api/v1/sessions/{second}/analysis")
    assert [(i["tool"], i["is_error"], i["args_display"]) for i in r["tool_instances"]] == [
        ("Bash", True, "$ ls /nonexistent-dir"), ("Read", True, "Read /home/dev/project/missing.txt"),
        ("Grep", False, "grep: hello")]
    assert [(g["hook"], g["count"]) for g in r["hook_trace"]] == [
        ("SessionStart", 1), ("UserPromptSubmit", 1), ("PreToolUse", 3), ("PostToolUse", 1),
        ("PostToolUseFailure", 2), ("SessionEnd", 2)]
    summary = r["tool_summary"]
    assert summary["total_calls"] == 3 and summary["total_errors"] == 2 and summary["unique_tools"] == 3
    assert "High tool error rate — review tool definitions and error handling" in r["recommendations"]
    assert call(port, "GET", f"/api/v1/sessions/{second}/audit")["count"] == 10

    # A session fed through the batch endpoint records each hook's own name,
    # so Stop and SessionEnd show as separate groups.
    batch = [dict(hook_envelope(i), sessionId="batched") for i in inputs if i["session_id"] == first]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/api/v1/ingest/batch", body=json.dumps({"agentClass": "claude-code", "events": batch}),
              headers={"Content-Type": "application/json"})
    assert c.getresponse().status == 200
    c.close()
    r = call(port, "GET", "/api/v1/sessions/batched/analysis")
    assert [(g["hook"], g["count"]) for g in r["hook_trace"]] == [
        ("SessionStart", 1), ("UserPromptSubmit", 1), ("PreToolUse", 2), ("PostToolUse", 2), ("SessionEnd", 1),
        ("Stop", 1)]
    assert r["hook_trace"][-1]["description"] == "Agent was stopped"


@pytest.mark.parametrize("method,path", [
    ("PUT", "/api/v1/sessions"),
    ("POST", "/api/v1/sessions/work-1"),
    ("POST", "/api/v1/sessions/work-1/analysis"),
    ("GET", "/api/v1/sessions/work-1/pause"),
    ("GET", "/api/v1/sessions/work-1/resume"),
    ("DELETE", "/api/v1/sessions/work-1/audit"),
    ("POST", "/api/v1/sessions/work-1/checkpoints"),
    ("POST", "/api/v1/analytics/health"),
])
def test_wrong_methods_on_view_routes_are_refused(views_server, method, path):
    c = http.client.HTTPConnection("127.0.0.1", views_server.bound_port, timeout=30)
    c.request(method, path)
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 405
    # Nothing was changed by the refused request.
    assert call(views_server.bound_port, "GET", "/api/v1/sessions")["total"] == 4

