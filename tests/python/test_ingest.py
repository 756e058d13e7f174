"""Event ingestion over real HTTP: the captured Claude Code hook inputs
wrapped in envelopes as the hook script builds them, the batch and
transcript endpoints, both status endpoints, the server's own rules and
health score, bad input and concurrent first envelopes."""

import http.client
import json
import threading
import time
from pathlib import Path

import pytest

from conftest import ServerProcess, find_free_ports
from serverproc import NO_MODEL_ENV  # noqa: F401  (other tests import it from here)

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "claude-code-hooks.jsonl"
WEIGHTS = [("token_efficiency", 0.12), ("latency", 0.08), ("cost", 0.10), ("accuracy", 0.12),
           ("orchestration", 0.08), ("security", 0.12), ("reliability", 0.08), ("context_quality", 0.08),
           ("compliance", 0.08)]
KNOWN_TYPES = ["claude-code", "cursor", "antigravity", "langgraph", "crewai", "autogen", "aider", "cline",
               "copilot", "windsurf", "devin"]


def captured_inputs():
    return [json.loads(line) for line in FIXTURES.read_text().splitlines() if line.strip()]


def envelope(hook_input, timestamp=None):
    """The envelope the Node.js hook script posts for one hook input."""
    name = hook_input["hook_event_name"]
    flags = {}
    if name == "SessionStart":
        flags = {"startsSession": True, "clearsNotification": True}
    elif name in ("SessionEnd", "Stop"):
        flags = {"stopsSession": True}
    return {
        "agentClass": "claude-code",
        "sessionId": hook_input.get("session_id") or "unknown",
        "agentId": hook_input.get("agent_id") or hook_input.get("subagent_id") or "root",
        "hookName": name,
        "toolName": hook_input["tool_name"] if isinstance(hook_input.get("tool_name"), str) else "",
        "payload": hook_input,
        "cwd": hook_input.get("cwd") or "/",
        "timestamp": timestamp if timestamp is not None else int(time.time() * 1000),
        "flags": flags,
    }


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def raw(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        r = self.conn.getresponse()
        return r.status, r.read()

    def post(self, path, obj):
        status, data = self.raw("POST", path, json.dumps(obj), {"Content-Type": "application/json"})
        assert status == 200, data
        answer = json.loads(data)
        assert list(answer) == sorted(answer)
        return answer

    def get(self, path):
        status, data = self.raw("GET", path)
        assert status == 200, data
        return json.loads(data)

    def event(self, env):
        return self.post("/api/v1/ingest/event", env)

    def close(self):
        self.conn.close()


def started(start_server, port, env=None):
    srv = start_server(port, env=dict(NO_MODEL_ENV, **(env or {})))
    srv.wait_ready()
    return srv, Client(srv.bound_port)


def saved_session(srv, home, session_id):
    """The session file written at shutdown (stops the server)."""
    assert srv.interrupt() == 0
    return json.loads((home / ".tavri" / "sessions" / f"{session_id}.json").read_text())


def own_rule(detections, prefix):
    return [d for d in detections if d["description"].startswith(prefix)]


def check_health(health):
    assert set(health) == {"dimensions", "overall", "trend"} and health["trend"] == "stable"
    dims = health["dimensions"]
    assert list(dims) == sorted(dims) and len(dims) == 9
    num, den = 0.0, 0.0
    for name, w in WEIGHTS:
        num += w * dims[name]
    for name, w in WEIGHTS:
        den += w
    assert health["overall"] == num / den  # exactly, in this order


def test_claude_code_session_lifecycle_from_captured_inputs(start_server, free_port, tmp_home):
    inputs = captured_inputs()
    first = [i for i in inputs if i["session_id"] == inputs[0]["session_id"]]
    second = [i for i in inputs if i["session_id"] != inputs[0]["session_id"]]
    sid1, sid2 = first[0]["session_id"], second[0]["session_id"]
    srv, c = started(start_server, free_port)

    answers = []
    for i, hook_input in enumerate(first):
        env = envelope(hook_input, timestamp=1700000000000 + i)
        a = c.event(env)
        assert a["status"] == "ok" and a["ingested"] is True
        assert a["hookName"] == hook_input["hook_event_name"] and a["sessionId"] == sid1
        assert sorted(a["pipeline"]) == ["detections", "health", "interventions", "observations", "strategies"]
        check_health(a["pipeline"]["health"])
        answers.append(a)
        if hook_input["hook_event_name"] == "SessionStart":
            status = c.get("/api/v1/ingest/status")
            assert status["activeSessions"] == 1 and status["autoCreatedSessions"] == 1
            assert status["message"] == "1 agent(s) being monitored"

    # PostToolUse always runs detection; the Read and the Bash results are there.
    posts = [a for a in answers if a["hookName"] == "PostToolUse"]
    assert len(posts) == 2 and all(isinstance(a["pipeline"]["detections"], list) for a in posts)

    for i, hook_input in enumerate(second):
        a = c.event(envelope(hook_input, timestamp=1700000100000 + i))
        # Two failed calls out of three are too few to call an error storm.
        assert own_rule(a["pipeline"]["detections"], "High tool error rate") == []

    status = c.get("/api/v1/ingest/status")
    assert status["totalSessions"] == 2 and status["activeSessions"] == 0
    assert status["autoCreatedSessions"] == 0  # both tasks were filled in from the prompt
    assert status["totalEventsInRing"] == len(inputs)
    assert status["message"] == "Waiting for agent activity..."
    c.close()

    assert srv.interrupt() == 0
    files = tmp_home / ".tavri" / "sessions"
    one = json.loads((files / f"{sid1}.json").read_text())
    two = json.loads((files / f"{sid2}.json").read_text())

    assert one["status"] == "completed" and one["completed_at"] is not None
    assert one["task"] == "Read the readme and say hello"
    assert one["prompt_history"] == ["Read the readme and say hello"]
    assert one["user_prompt_count"] == 1
    assert one["event_count"] == len(first) == 8
    assert one["tool_counts"] == {"Bash": 1, "Read": 1} and one["tool_errors"] == {}
    # Stop (7th event) finds no tokens and estimates them: 2 calls x 500, the
    # prompt (29 bytes -> 20), 7 events x 50; output 2 x 300.
    assert (one["total_input_tokens"], one["total_output_tokens"]) == (1000 + 20 + 350, 600)
    # SessionEnd then replaces the reason with its own, without a new estimate.
    session_end = first[-1]
    assert one["stop_reason"] == session_end["reason"]
    assert one["model_name"] is None
    assert [e["type"] for e in one["events"]][:2] == ["completed", "completed"]
    assert one["events"][-1]["type"] == "started"
    assert one["events"][-1]["timestamp"] == "2023-11-14T22:13:20Z"
    read_end = next(e for e in one["events"] if e["type"] == "tool_call_end" and e["tool"] == "Read")
    assert read_end["result"]["content"].startswith("Read /home/dev/project/")  # object response: summary only
    assert read_end["result"]["duration_ms"] == next(i for i in first if i["hook_event_name"] == "PostToolUse")["duration_ms"]
    assert one["health_score"]["agent_id"] == "root" and one["health_score"]["trend"] == "Stable"

    assert two["tool_counts"] == {"Bash": 1, "Grep": 1, "Read": 1}
    assert two["tool_errors"] == {"Bash": 1, "Read": 1}
    bash_fail = next(e for e in two["events"] if e["type"] == "tool_call_end" and e["tool"] == "Bash")
    assert bash_fail["result"]["is_error"] is True
    assert bash_fail["result"]["content"] == next(
        i for i in second if i["hook_event_name"] == "PostToolUseFailure")["error"]
    assert len(two["detections"]) == 0  # one failed command and one missing file in three calls
    assert two["judgement"] == {"calls": 3, "failed": 2, "finished": 3}


def test_stop_reason_estimate_and_model_from_environment(start_server, free_port, tmp_home):
    srv, c = started(start_server, free_port, {"DEEPSEEK_MODEL": "deepseek-test"})
    sid = "stop-reason"
    base = {"session_id": sid, "cwd": "/", "transcript_path": "/t.jsonl"}
    c.event(envelope(dict(base, hook_event_name="SessionStart", source="startup")))
    c.event(envelope(dict(base, hook_event_name="Notification", message="waiting")))
    c.event(envelope(dict(base, hook_event_name="Notification", message="")))  # no event
    c.event(envelope(dict(base, hook_event_name="PermissionRequest")))
    # stop_reason exists (null) beside a reason text: the fallback reason is used
    c.event(envelope(dict(base, hook_event_name="SessionEnd", stop_reason=None, reason="logout")))
    f = saved_session(srv, tmp_home, sid)
    assert f["status"] == "completed" and f["event_count"] == 4
    assert (f["total_input_tokens"], f["total_output_tokens"]) == (200, 50)
    assert f["stop_reason"] == "Session ended via SessionEnd (tokens estimated from 4 events, 0 tool calls)"
    assert f["model_name"] == "deepseek-test"
    assert f["task"] == "(live agent session)"


def test_stop_failure_and_prompt_task(start_server, free_port, tmp_home):
    srv, c = started(start_server, free_port)
    c.event({"sessionId": "f", "hookName": "UserPromptSubmit", "payload": {"prompt": "first task"}})
    a = c.event({"sessionId": "f", "hookName": "StopFailure", "payload": {"error": "rate limited"},
                 "flags": {"stopsSession": True}})
    assert a["pipeline"]["observations"] is not None
    c.event({"sessionId": "g", "hookName": "StopFailure"})
    assert saved_session(srv, tmp_home, "f")["stop_reason"] == "Failed: rate limited"
    f = json.loads((tmp_home / ".tavri" / "sessions" / "f.json").read_text())
    g = json.loads((tmp_home / ".tavri" / "sessions" / "g.json").read_text())
    assert f["status"] == "failed" and f["task"] == "first task"
    assert g["status"] == "failed" and g["stop_reason"] is None


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    srv = ServerProcess(find_free_ports(1), home, NO_MODEL_ENV)
    srv.wait_ready()
    yield srv
    srv.kill()


def test_server_rules_over_http(server):
    c = Client(server.bound_port)
    sid = "rules"

    def call(tool, tool_input, response=None, n=1):
        for _ in range(n):
            c.event({"sessionId": sid, "hookName": "PreToolUse", "toolName": tool, "payload": {"tool_input": tool_input}})
            payload = {"tool_input": tool_input}
            if response is not None:
                payload["tool_response"] = response
            last = c.event({"sessionId": sid, "hookName": "PostToolUse", "toolName": tool, "payload": payload})
        return last["pipeline"]

    # Three reads of one file are no loop; the fourth call makes one. The
    # output is seen: its text holds a password, reported once with where it was.
    assert own_rule(call("Read", {"file_path": "/a"}, n=3)["detections"], "Loop detected") == []
    p = call("Read", {"file_path": "/a"}, {"type": "text", "file": {"content": "db password=Zq8vR2pL9xT4wK"}})
    d = p["detections"]
    assert own_rule(d, "Loop detected: 'Read'") == [{
        "category": "loop", "confidence": 0.85, "severity": "Warning",
        "description": "Loop detected: 'Read' called 4 times consecutively (calls #1-#4) — agent may be "
                       "stuck retrying the same action."}]
    assert [x["description"] for x in own_rule(d, "Potential ")] == [
        "Potential password detected in the output of call #4 (Read). Immediate action required: rotate the "
        "exposed credential and remove it from output."]
    nudges = [i for i in p["interventions"] if i["action"].startswith("Loop detected: 'Read'")]
    assert nudges == [{"action": own_rule(d, "Loop detected: 'Read'")[0]["description"], "strategy": "nudge"}]
    # Two different commands in a row are ordinary work.
    assert own_rule(call("Bash", {"command": "ls"})["detections"], "Loop") == []
    assert own_rule(call("Bash", {"command": "git status"})["detections"], "Loop") == []

    # The pressure reading is recorded after its own cycle; the next detection run reports it.
    c.event({"sessionId": sid, "hookName": "PreCompact", "payload": {"context_ratio": 0.9}})
    b = call("Grep", {"pattern": "x"})
    assert own_rule(b["detections"], "Context pressure") == [{
        "category": "stale_context", "confidence": 0.9, "severity": "Warning",
        "description": "Context pressure at 90% — agent may be losing track of earlier context. "
                       "Consider compacting or starting fresh."}]
    assert {"detection": "stale_context", "intervention": "Compact: reduce context from 90% to target 60%",
            "strategy": "compact"} in b["strategies"]
    # The loop and the password are reported once.
    e = call("Read", {"file_path": "/a"}, {"type": "text", "file": {"content": "db password=Zq8vR2pL9xT4wK"}})
    assert own_rule(e["detections"], "Loop detected") == [] and own_rule(e["detections"], "Potential ") == []
    c.event({"sessionId": sid, "hookName": "PreCompact", "payload": {"context_ratio": 0.99}})
    e = call("Edit", {"file_path": "/b", "old_string": "1", "new_string": "2"})
    assert own_rule(e["detections"], "Context pressure") == []
    check_health(e["health"])
    assert e["health"]["dimensions"]["security"] == 0.5 and e["health"]["dimensions"]["accuracy"] == 0.75
    c.close()


def test_batch_endpoint(server):
    c = Client(server.bound_port)
    base = {"session_id": "batch-1", "cwd": "/"}
    events = [
        {"sessionId": "batch-1", "hookName": "SessionStart", "flags": {"startsSession": True},
         "agentClass": "cursor", "timestamp": 1, "payload": dict(base, hook_event_name="SessionStart")},
        {"sessionId": "batch-1", "hookName": "Notification", "payload": {"message": ""}},
        {"sessionId": "batch-1", "hookName": "PostToolUse", "toolName": "Bash",
         "payload": {"tool_name": "Bash", "tool_input": {"command": "ls"}, "is_error": True}},
    ]
    a = c.post("/api/v1/ingest/batch", {"agentClass": "LangGraph", "events": events})
    assert a["agentClass"] == "LangGraph" and a["status"] == "ok"
    assert (a["eventsReceived"], a["eventsIngested"], len(a["pipeline"])) == (3, 2, 2)
    for p in a["pipeline"]:
        assert sorted(p) == ["detections", "health", "interventions", "observations", "strategies"]
        for s in p["strategies"]:
            assert sorted(s) == ["detection", "intervention", "priority", "reasoning", "strategy"]
    agents = c.get("/api/v1/agents/status")
    lg = [x for x in agents["agents"] if x["agent_type"] == "langgraph"]
    assert lg[0]["status"] == "connected" and lg[0]["active_sessions"] == 1 and lg[0]["last_seen"].endswith("+00:00")

    # Any JSON is accepted; a missing or mistyped list counts as empty.
    for body in ({}, {"events": "nope"}, [], "text", 5):
        b = c.post("/api/v1/ingest/batch", body)
        assert (b["eventsReceived"], b["eventsIngested"], b["pipeline"], b["agentClass"]) == (0, 0, [], "default")
    c.close()


def test_transcript_endpoint(start_server, free_port, tmp_home):
    srv, c = started(start_server, free_port)
    c.event({"sessionId": "t", "hookName": "SessionStart"})
    ok = {"sessionId": "t", "status": "ok", "synced": True}
    totals = {"sessionId": "t", "totalInputTokens": 100, "totalOutputTokens": 20, "totalCacheRead": 5,
              "totalCacheWrite": 7, "models": [3, "claude-opus", "other"]}
    assert c.post("/api/v1/ingest/transcript", totals) == ok
    assert c.post("/api/v1/ingest/transcript", totals) == ok  # counted twice
    assert c.post("/api/v1/ingest/transcript", {"sessionId": "t", "totalCacheRead": 9}) == ok  # all main totals 0
    assert c.post("/api/v1/ingest/transcript", dict(totals, sessionId="nobody")) == {
        "sessionId": "nobody", "status": "ok", "synced": True}
    # A body that names no session is refused (400), never pooled.
    status, data = c.raw("POST", "/api/v1/ingest/transcript", "[]", {"Content-Type": "application/json"})
    assert status == 400 and "names no session" in json.loads(data)["error"]
    assert c.get("/api/v1/ingest/status")["totalSessions"] == 1
    f = saved_session(srv, tmp_home, "t")
    assert (f["total_input_tokens"], f["total_output_tokens"], f["total_cache_read"], f["total_cache_write"]) == (
        200, 40, 10, 14)
    assert f["model_name"] == "claude-opus"
    assert f["event_count"] == 1  # transcript events are stored, not counted
    usage = [e for e in f["events"] if e["type"] == "token_usage"]
    assert len(usage) == 2 and usage[0]["input"] == 100 and usage[0]["model"] == "claude-opus"


def test_status_endpoints(start_server, free_port):
    srv, c = started(start_server, free_port)
    status = c.get("/api/v1/ingest/status")
    assert status.pop("hooksSince").endswith("+00:00")
    assert status == {
        "activeSessions": 0, "autoCreatedSessions": 0, "hooks": {}, "message": "Waiting for agent activity...",
        "status": "ok", "totalDetections": 0, "totalEventsInRing": 0, "totalInterventions": 0,
        "totalObservations": 0, "totalSessions": 0}
    agents = c.get("/api/v1/agents/status")
    assert agents["total_agent_types_detected"] == 0
    assert sorted(a["agent_type"] for a in agents["agents"]) == sorted(KNOWN_TYPES)
    assert all(a == {"active_sessions": 0, "agent_type": a["agent_type"], "last_seen": None, "session_count": 0,
                     "status": "not_detected"} for a in agents["agents"])

    for sid in ("a", "b"):
        c.event({"sessionId": sid, "agentClass": "Claude", "hookName": "SessionStart",
                 "flags": {"startsSession": True}})
    status = c.get("/api/v1/ingest/status")
    assert status["message"] == "2 agent(s) being monitored" and status["activeSessions"] == 2
    assert status["totalEventsInRing"] == 2 and status["autoCreatedSessions"] == 2
    assert status["totalObservations"] > 0
    agents = c.get("/api/v1/agents/status")
    assert agents["total_agent_types_detected"] == 1 and len(agents["agents"]) == 11
    cc = next(a for a in agents["agents"] if a["agent_type"] == "claude-code")
    assert (cc["status"], cc["session_count"], cc["active_sessions"]) == ("connected", 2, 2)

    c.event({"sessionId": "c", "hookName": "Stop", "flags": {"stopsSession": True}})  # agentClass default -> solo
    agents = c.get("/api/v1/agents/status")
    assert agents["total_agent_types_detected"] == 2 and len(agents["agents"]) == 12
    solo = next(a for a in agents["agents"] if a["agent_type"] == "solo")
    assert solo["status"] == "connected" and solo["active_sessions"] == 0
    c.close()


def test_bad_input_is_defaulted_or_refused_without_harm(server):
    c = Client(server.bound_port)
    status, _ = c.raw("POST", "/api/v1/ingest/event", "not json", {"Content-Type": "application/json"})
    assert status == 400
    # Bodies that name no session belong to none: refused, never pooled.
    for body in ([], "x", None, 3.5, {"hookName": 5, "sessionId": ["x"], "payload": "p", "flags": [],
                                      "timestamp": -3, "toolName": {}}):
        status, data = c.raw("POST", "/api/v1/ingest/event", json.dumps(body), {"Content-Type": "application/json"})
        assert status == 400 and "names no session" in json.loads(data)["error"], (body, data)
    a = c.post("/api/v1/ingest/event", {"sessionId": "s", "hookName": 5, "payload": "p", "flags": [],
                                        "timestamp": -3, "toolName": {}})
    assert (a["hookName"], a["sessionId"], a["status"]) == ("unknown", "s", "ok")
    # Huge strings are kept whole and the server stays up.
    big = "x" * 2_000_000
    a = c.post("/api/v1/ingest/event", {"sessionId": "big", "hookName": "PostToolUse", "toolName": "Bash",
                                        "payload": {"tool_input": {"command": big}, "tool_response": big}})
    assert a["status"] == "ok"
    # Deep nesting: refused by the request layer past its limit, fine below it.
    deep = "[" * 100000 + "]" * 100000
    status, _ = c.raw("POST", "/api/v1/ingest/event",
                      '{"sessionId":"deep","hookName":"PreToolUse","payload":{"tool_input":' + deep + "}}",
                      {"Content-Type": "application/json"})
    assert status == 400
    nested = "[" * 200 + "]" * 200
    status, data = c.raw("POST", "/api/v1/ingest/event",
                         '{"sessionId":"deep","hookName":"PreToolUse","payload":{"tool_input":' + nested + "}}",
                         {"Content-Type": "application/json"})
    assert status == 200, data
    assert c.get("/api/v1/health")["status"] == "ok"
    c.close()


def test_concurrent_first_envelopes_create_one_session(start_server, free_port, tmp_home):
    srv, c = started(start_server, free_port)
    threads, per_thread, sid = 8, 5, "race"
    barrier = threading.Barrier(threads)
    errors = []

    def worker(n):
        try:
            cl = Client(srv.bound_port)
            barrier.wait()
            for k in range(per_thread):
                cl.event({"sessionId": sid, "hookName": "UserPromptSubmit", "agentClass": "claude",
                          "payload": {"prompt": f"p{n}-{k}"}})
            cl.close()
        except Exception as e:  # reported below
            errors.append(e)

    ts = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []
    status = c.get("/api/v1/ingest/status")
    assert status["totalSessions"] == 1 and status["totalEventsInRing"] == threads * per_thread
    c.close()
    f = saved_session(srv, tmp_home, sid)
    assert f["event_count"] == f["user_prompt_count"] == threads * per_thread
    assert len(f["prompt_history"]) == threads * per_thread
