"""The real Claude Code CLI (pinned in tests/e2e/package.json) runs whole
sessions offline against a model stand-in on loopback, with the hooks the
server installed, in both installer modes: the session the server builds
must show what the agent really did."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from model_standin import ModelStandIn
from test_ingest import NO_MODEL_ENV, Client

CLAUDE = Path(__file__).resolve().parents[1] / "e2e" / "node_modules" / ".bin" / "claude"
pytestmark = pytest.mark.skipif(not CLAUDE.exists(), reason="the Claude Code CLI is not installed (scripts/install.sh)")

# A Read that succeeds, a Bash call that fails, then a final answer.
SCRIPT = [
    [{"type": "text", "text": "Reading the notes."},
     {"type": "tool_use", "name": "Read", "input": {"file_path": "NOTES.md"}}],
    [{"type": "tool_use", "name": "Bash", "input": {"command": "ls /nonexistent-tavri-dir", "description": "list"}}],
    [{"type": "text", "text": "The directory does not exist."}],
]
PROMPT = "read NOTES.md, then list a directory"


def run_claude(home, workdir, standin, prompt=PROMPT, extra_env=None, model="claude-opus-4-5", tools="Read,Bash"):
    env = {
        "HOME": str(home), "USERPROFILE": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{standin.port}", "ANTHROPIC_API_KEY": "sk-ant-test-key",
        "DISABLE_TELEMETRY": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_ERROR_REPORTING": "1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", **NO_MODEL_ENV, **(extra_env or {}),
    }
    proc = subprocess.run([str(CLAUDE), "-p", prompt, "--model", model, "--allowedTools", tools],
                          cwd=workdir, env=env, capture_output=True, text=True, timeout=180,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    return proc


def wait_for(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


@pytest.mark.parametrize("mode", ["command", "http"])
def test_real_cli_session_through_installed_hooks(start_server, free_port, tmp_home, mode):
    srv = start_server(free_port, home=tmp_home, env=NO_MODEL_ENV, hooks=mode)
    srv.wait_ready()
    settings = json.loads((tmp_home / ".claude" / "settings.json").read_text())
    kinds = {h["type"] for g in settings["hooks"]["PostToolUse"] for h in g["hooks"]}
    assert kinds == ({"http"} if mode == "http" else {"command"})

    workdir = tmp_home / "project"
    workdir.mkdir()
    (workdir / "NOTES.md").write_text("# Notes\nremember the milk\n")
    c = Client(srv.bound_port)
    with ModelStandIn(SCRIPT) as standin:
        out = run_claude(tmp_home, workdir, standin)
    assert "does not exist" in out.stdout

    # The command hooks run after the CLI's own calls; wait until the
    # session has ended (SessionEnd is the last hook).
    def ended():
        sessions = c.get("/api/v1/sessions")["sessions"]
        return sessions if sessions and sessions[0].get("status") == "completed" else None
    sessions = wait_for(ended)
    assert sessions and len(sessions) == 1, sessions
    sid = sessions[0]["id"]
    detail = c.get(f"/api/v1/sessions/{sid}")
    assert detail["task"] == PROMPT
    assert detail["agent_type"] == "claude-code"

    analysis = c.get(f"/api/v1/sessions/{sid}/analysis")
    tools = [(t["tool"], t["is_error"]) for t in analysis["tool_instances"]]
    assert tools == [("Read", False), ("Bash", True)], analysis["tool_instances"]
    hooks = [h["hook"] for h in analysis["hook_trace"]]
    # Stop and SessionEnd both end the session; the trace names that event
    # SessionEnd. Stop read the CLI's transcript: its usage arrives as a
    # Transcript event.
    assert hooks == ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
                     "Transcript", "SessionEnd"], hooks
    counts = {h["hook"]: h["count"] for h in analysis["hook_trace"]}
    assert counts["PreToolUse"] == 2 and counts["PostToolUse"] == 1 and counts["PostToolUseFailure"] == 1
    entry = sessions[0]
    assert entry["tool_calls"] == 2
    # Exact usage from the transcript: the stand-in reports 1,200 input and
    # 42 output tokens for each of its three answers; no estimate is made.
    assert len(standin.main_requests()) == 3
    tokens = analysis["token_analysis"]
    assert (tokens["input_tokens"], tokens["output_tokens"]) == (3 * 1200, 3 * 42), tokens
    assert tokens["data_source"] == "transcript"
    assert entry["stop_reason"] == "other", entry
    assert analysis["stop_analysis"] == "✅ Completed: other"
    c.close()
    assert srv.interrupt() == 0
