"""POST /api/v1/ingest/hook: Claude Code's native HTTP hooks post the raw hook
input, and the server builds the envelope the Node.js hook script would
have built. The captured inputs sent both ways must give identical
sessions."""

import json
import re
import shutil
import subprocess

import pytest

from serverproc import bare_path
from test_ingest import NO_MODEL_ENV, Client, captured_inputs

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def normalised(value):
    """The session file with every point in time blanked out (the two roads
    run at different moments)."""
    if isinstance(value, dict):
        out = {k: ("<time>" if k in ("timestamp", "timestamp_ms") else normalised(v)) for k, v in value.items()}
        # History samples start with their time in milliseconds.
        if isinstance(value.get("samples"), list):
            out["samples"] = [["<time>", *s[1:]] for s in value["samples"]]
        return out
    if isinstance(value, list):
        return [normalised(v) for v in value]
    if isinstance(value, str) and RFC3339.match(value):
        return "<time>"
    return value


def session_files(home):
    d = home / ".tavri" / "sessions"
    return {p.name: normalised(json.loads(p.read_text())) for p in sorted(d.glob("*.json"))}


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_native_hook_and_script_give_identical_sessions(start_server, tmp_path):
    from conftest import find_free_ports

    homes = {road: tmp_path / road for road in ("script", "native")}
    servers = {}
    for road, home in homes.items():
        home.mkdir()
        servers[road] = start_server(find_free_ports(1), home=home, env=NO_MODEL_ENV)
        servers[road].wait_ready()

    native = Client(servers["native"].bound_port)
    for hook_input in captured_inputs():
        assert native.post("/api/v1/ingest/hook", hook_input) == {}
        # The script reads the same input on standard input and posts its
        # envelope to the other server.
        script = homes["script"] / ".tavri" / "observe_hook.mjs"
        proc = subprocess.run(["node", str(script), "--port", str(servers["script"].bound_port)],
                              input=json.dumps(hook_input), capture_output=True, text=True, timeout=30,
                              env=dict(NO_MODEL_ENV, HOME=str(homes["script"]), PATH=bare_path()))
        assert proc.returncode == 0 and proc.stdout == ""
    native.close()
    for srv in servers.values():
        assert srv.interrupt() == 0

    script_sessions, native_sessions = session_files(homes["script"]), session_files(homes["native"])
    assert len(native_sessions) == 2
    assert native_sessions == script_sessions
    for s in native_sessions.values():
        assert s["event_count"] > 0


def test_native_hook_answers_empty_and_ignores_what_is_not_a_hook_call(start_server, free_port, tmp_home):
    srv = start_server(free_port, home=tmp_home, env=NO_MODEL_ENV)
    srv.wait_ready()
    c = Client(srv.bound_port)
    for body in ([], "text", 7, None, {}, {"hook_event_name": ""}, {"hook_event_name": 5, "session_id": "s"},
                 {"session_id": "nohook", "prompt": "x"}):
        assert c.post("/api/v1/ingest/hook", body) == {}
    assert c.get("/api/v1/ingest/status")["totalSessions"] == 0
    # Not JSON at all: the request layer's refusal, as on every JSON route.
    status, _ = c.raw("POST", "/api/v1/ingest/hook", "{not json", {"Content-Type": "application/json"})
    assert status == 400

    prompt = {"session_id": "native-1", "hook_event_name": "UserPromptSubmit", "prompt": "fix the bug",
              "cwd": "/home/dev", "transcript_path": "/home/dev/.claude/projects/x/native-1.jsonl"}
    assert c.post("/api/v1/ingest/hook", prompt) == {}
    status = c.get("/api/v1/ingest/status")
    assert status["totalSessions"] == 1 and status["totalEventsInRing"] == 1
    c.close()
    assert srv.interrupt() == 0
    saved = json.loads((tmp_home / ".tavri" / "sessions" / "native-1.json").read_text())
    assert saved["task"] == "fix the bug" and saved["agent_type"] == "claude-code"
