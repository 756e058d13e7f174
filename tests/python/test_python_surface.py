"""What a Python user and a command-line user meet first: `tavri --version`,
usage errors instead of tracebacks, `tavri_sdk.Server` in the background of
the process, the auto hook mode chosen from `claude --version`, and
`tavri doctor`."""

import json
import os
import signal
import stat
import subprocess
import sys
import threading
import urllib.request
from pathlib import Path

import pytest

import tavri_sdk
from conftest import child_env
from serverproc import Client, read_token, remember_token
from tavri_sdk import _doctor

REAL_CLAUDE = Path(__file__).resolve().parents[1] / "e2e" / "node_modules" / ".bin" / "claude"


def tavri(home, *args, env=None):
    return subprocess.run([sys.executable, "-m", "tavri_sdk", *args], env=child_env(home, env),
                          capture_output=True, text=True, timeout=120)


def fake_claude(directory, output, status=0):
    """A `claude` executable that only prints a version (a stand-in for the
    version probe; nothing else is asked of it)."""
    directory.mkdir(parents=True, exist_ok=True)
    if os.name == "nt":  # a batch file, found on PATH through PATHEXT
        path = directory / "claude.cmd"
        path.write_text(f"@echo {output}\r\n@exit /b {status}\r\n")
        return path
    path = directory / "claude"
    path.write_text(f"#!/bin/sh\nprintf '%s\\n' {output!r}\nexit {status}\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def hook_types(home):
    settings = json.loads((home / ".claude" / "settings.json").read_text())
    return {h["type"] for h in settings["hooks"]["PreToolUse"][0]["hooks"]}


# ---------------------------------------------------------------- command line

def test_version_bare_call_and_bad_ports_are_usage_answers(tmp_home):
    r = tavri(tmp_home, "--version")
    assert (r.returncode, r.stdout.strip()) == (0, f"tavri {tavri_sdk.__version__}")
    r = tavri(tmp_home)
    assert r.returncode == 2 and "usage: tavri" in r.stderr and "serve" in r.stderr and "doctor" in r.stderr
    assert not (tmp_home / ".tavri").exists()  # nothing started
    for args in (["serve", "--port", "70000"], ["serve", "--port", "-1"], ["serve", "--port", "x"],
                 ["hooks", "install", "--port", "0"], ["doctor", "--port", "65536"]):
        r = tavri(tmp_home, *args)
        assert r.returncode == 2, (args, r.stderr)
        assert "usage: tavri" in r.stderr and "Traceback" not in r.stderr, (args, r.stderr)
        assert "is not a port" in r.stderr, (args, r.stderr)


# ---------------------------------------------------------------- Server

@pytest.fixture
def in_process_home(tmp_home, monkeypatch):
    """This process's home, for servers started in it."""
    monkeypatch.setenv("HOME", str(tmp_home))
    monkeypatch.setenv("USERPROFILE", str(tmp_home))
    monkeypatch.setenv("TAVRI_CLAUDE_CLI", os.devnull)
    return tmp_home


def test_server_runs_in_the_background_and_saves_on_stop(in_process_home, tmp_path):
    ready = tmp_path / "ready.json"
    srv = tavri_sdk.Server(port=0, hooks="none", ready_file=ready)
    assert (srv.running, srv.port) == (False, 0)
    with srv as s:
        assert s is srv and s.running and s.port > 0 and s.url == f"http://127.0.0.1:{s.port}"
        assert json.loads(ready.read_text())["port"] == s.port
        with pytest.raises(RuntimeError, match="already running"):
            s.start()
        # Other Python threads run while it serves: the interpreter lock is free.
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(
            json.load(urllib.request.urlopen(s.url + "/api/v1/health/readiness", timeout=30)))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert [a["ready"] for a in answers] == [True] * 4
        remember_token(s.port, read_token(in_process_home))
        c = Client(s.port)
        c.post("/api/v1/ingest/event", {"sessionId": "bg-1", "agentClass": "claude-code", "hookName": "SessionStart",
                                        "flags": {"startsSession": True}})
        c.close()
        assert not (in_process_home / ".claude").exists()  # hooks="none"
    assert not srv.running and not ready.exists()
    assert (in_process_home / ".tavri" / "sessions" / "bg-1.json").exists()
    srv.stop()  # stopping a stopped server does nothing
    # It starts again, on a port of its own again.
    assert srv.start() is srv and srv.running
    remember_token(srv.port, read_token(in_process_home))
    assert Client(srv.port).get("/api/v1/sessions/bg-1")["id"] == "bg-1"  # loaded from its file
    srv.stop()


def test_server_argument_errors_and_a_taken_port(in_process_home):
    with pytest.raises(OverflowError):
        tavri_sdk.Server(port=70000)
    with pytest.raises(ValueError, match="'auto', 'command', 'http' or 'none'"):
        tavri_sdk.Server(hooks="fast")
    with pytest.raises(TypeError):
        tavri_sdk.Server(ready_file=3)
    with tavri_sdk.Server(port=0, hooks="none") as first:
        # One server per home: a second one for the same home is refused
        # and names the running one.
        second = tavri_sdk.Server(port=first.port, hooks="none")
        with pytest.raises(RuntimeError, match=f"already running for this home on port {first.port}"):
            second.start()
        assert "running=False" in repr(second)


BACKGROUND_SCRIPT = """
import json, os, signal, sys, time, urllib.request
import tavri_sdk

# Ctrl+C as a terminal gives it, also when this test run ignores SIGINT
# (started in the background, where the shell ignores it for its children).
signal.signal(signal.SIGINT, signal.default_int_handler)

def ingest(url, sid):
    body = json.dumps({"sessionId": sid, "agentClass": "claude-code", "hookName": "SessionStart",
                       "flags": {"startsSession": True}}).encode()
    with open(os.path.join(os.environ["HOME"], ".tavri", "token")) as f:
        token = f.read().strip()
    req = urllib.request.Request(url + "/api/v1/ingest/event", body,
                                 {"Content-Type": "application/json", "Authorization": "Bearer " + token})
    urllib.request.urlopen(req, timeout=30).read()

if sys.argv[1] == "exit":          # the program ends with the server still running
    s = tavri_sdk.Server(port=0, hooks="none").start()
    ingest(s.url, "left-running")
else:                              # Ctrl+C while the program works
    with tavri_sdk.Server(port=0, hooks="none") as s:
        ingest(s.url, "interrupted")
        print("serving", flush=True)
        time.sleep(120)
"""


@pytest.mark.posix_only("Ctrl+C sent to another process (Windows sends it to a whole console)")
def test_background_servers_save_at_exit_and_on_ctrl_c(tmp_home):
    env = child_env(tmp_home)
    sessions = tmp_home / ".tavri" / "sessions"
    r = subprocess.run([sys.executable, "-c", BACKGROUND_SCRIPT, "exit"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (sessions / "left-running.json").exists(), r.stderr
    # Ctrl+C reaches the program (never the server's threads): the with block ends and saves.
    proc = subprocess.Popen([sys.executable, "-c", BACKGROUND_SCRIPT, "interrupt"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "serving\n"
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert "KeyboardInterrupt" in err
    assert (sessions / "interrupted.json").exists(), err


def test_the_wheel_smoke_test_passes_here(tmp_home):
    """The check cibuildwheel runs on each macOS and Windows wheel, run here
    on the installed package, so a change that breaks it shows before a
    release does."""
    script = Path(__file__).resolve().parents[2] / "scripts" / "wheel_smoke.py"
    r = subprocess.run([sys.executable, str(script)], env=child_env(tmp_home), capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "wheel smoke test passed" in r.stdout


# ---------------------------------------------------------------- auto hook mode

@pytest.mark.parametrize("output, status, mode", [
    ("2.1.63 (Claude Code)", 0, "http"),
    ("2.1.62 (Claude Code)", 0, "command"),
    ("2.1.70 (Claude Code)", 1, "command"),  # a failing CLI is not trusted
])
def test_auto_mode_follows_the_claude_on_path(tmp_home, tmp_path, output, status, mode):
    bin_dir = tmp_path / "bin"
    fake_claude(bin_dir, output, status)
    env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "TAVRI_CLAUDE_CLI": ""}
    r = tavri(tmp_home, "hooks", "install", "--port", "3456", env=env)
    assert r.returncode == 0, r.stderr
    assert f"({mode} mode, port 3456)" in r.stdout and f"auto chose {mode}: " in r.stdout
    assert hook_types(tmp_home) == {mode}
    status_out = tavri(tmp_home, "hooks", "status", env=env).stdout
    assert f"Mode: {mode}" in status_out and f"auto would choose {mode}: " in status_out
    assert str(bin_dir / "claude") in status_out


def test_no_claude_means_command_hooks_and_explicit_modes_stay(tmp_home):
    env = {"PATH": "/nonexistent", "TAVRI_CLAUDE_CLI": ""}
    r = tavri(tmp_home, "hooks", "install", "--port", "3456", env=env)
    assert "auto chose command: no claude found on PATH" in r.stdout, r.stdout + r.stderr
    assert hook_types(tmp_home) == {"command"}
    r = tavri(tmp_home, "hooks", "install", "--port", "3456", "--mode", "http", env=env)
    assert r.returncode == 0 and hook_types(tmp_home) == {"http"} and "auto chose" not in r.stdout


def test_serve_chooses_from_the_cli_and_says_so_in_the_ready_file(start_server, tmp_home, tmp_path, free_port):
    cli = fake_claude(tmp_path / "bin", "2.1.63 (Claude Code)")
    srv = start_server(free_port, env={"TAVRI_CLAUDE_CLI": str(cli)})
    srv.wait_ready()
    hooks = srv.ready["hooks"]
    assert (hooks["mode"], hooks["version"], hooks["cli"]) == ("http", "2.1.63", str(cli))
    assert hook_types(tmp_home) == {"http"}
    assert any("Hooks in http mode: Claude Code 2.1.63" in line for line in srv.err_lines)
    assert srv.interrupt() == 0 and not Path(srv.ready_file).exists()


@pytest.mark.skipif(not REAL_CLAUDE.exists(), reason="the pinned Claude Code CLI is not installed")
def test_auto_mode_with_the_pinned_claude_code(tmp_home):
    version = subprocess.run([str(REAL_CLAUDE), "--version"], capture_output=True, text=True,
                             timeout=60).stdout.split()[0]
    expected = "http" if tuple(map(int, version.split("."))) >= (2, 1, 63) else "command"
    r = tavri(tmp_home, "hooks", "install", env={"TAVRI_CLAUDE_CLI": str(REAL_CLAUDE)})
    assert f"auto chose {expected}: Claude Code {version}" in r.stdout, r.stdout + r.stderr


# ---------------------------------------------------------------- doctor

def post(c, hook, sid="doc-1", n=1):
    for _ in range(n):
        c.post("/api/v1/ingest/event", {"sessionId": sid, "agentClass": "claude-code", "hookName": hook,
                                        "toolName": "Bash" if "Tool" in hook else "", "payload": {}})


def test_doctor_without_hooks_or_server_spells_out_the_fixes(tmp_home):
    r = tavri(tmp_home, "doctor", "--port", "9")
    assert r.returncode == 1
    assert "FAIL  no Tavri hooks in " in r.stdout and "fix: run `tavri serve`" in r.stdout
    assert "info  auto mode chooses command: TAVRI_CLAUDE_CLI=/dev/null names no executable" in r.stdout
    assert "no Tavri server answers on port 9" in r.stdout and "fix: start it: `tavri serve --port 9`" in r.stdout
    assert "problem(s) found" in r.stdout


def test_doctor_all_well_then_a_hook_that_stopped(start_server, tmp_home, free_port):
    srv = start_server(free_port)  # command hooks: no Claude Code CLI for the child
    port = srv.wait_ready()
    (tmp_home / ".claude" / "projects").mkdir()
    c = Client(port)
    post(c, "SessionStart")
    post(c, "PreToolUse", n=2)
    post(c, "PostToolUse", n=2)
    status = c.get("/api/v1/ingest/status")
    assert status["hooks"]["PreToolUse"]["count"] == 2 and status["hooks"]["PreToolUse"]["via"] == "command"
    r = tavri(tmp_home, "doctor")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "hooks registered for all 12 events (command mode, port" in r.stdout
    assert f"the server answers on port {port}" in r.stdout and "PostToolUse " in r.stdout
    assert "All is well." in r.stdout and "FAIL" not in r.stdout
    (tmp_home / ".tavri" / "hook.log").write_text(
        "[2026-01-01T00:00:00.000Z] OK Stop session=a\n[2026-01-01T00:00:01.000Z] ERR Stop: connect ECONNREFUSED\n")
    # Prompts go on, their Stop never arrives.
    post(c, "UserPromptSubmit", n=6)
    r = tavri(tmp_home, "doctor")
    assert "info  the hook script's last post failed (a server down then?): [2026-01-01T00:00:01.000Z] ERR Stop" \
        in r.stdout
    assert r.returncode == 1
    assert "FAIL  Stop stopped reaching the server (not once) while UserPromptSubmit arrived 6 times" in r.stdout, \
        r.stdout


@pytest.mark.parametrize("hooks, registered, stopped", [
    # (count, seconds ago) per hook type
    ({"PreToolUse": (8, 1), "PostToolUse": (2, 400)}, ["PreToolUse", "PostToolUse"], [("PostToolUse", "PostToolUseFailure")]),
    ({"PreToolUse": (8, 1), "PostToolUse": (2, 100)}, ["PreToolUse", "PostToolUse"], []),  # not long enough
    ({"PreToolUse": (6, 1), "PostToolUse": (2, 900)}, ["PreToolUse", "PostToolUse"], []),  # too few calls
    ({"PreToolUse": (9, 1)}, ["PreToolUse", "PostToolUse"], [("PostToolUse", "PostToolUseFailure")]),
    ({"PreToolUse": (9, 1)}, ["PreToolUse"], []),  # not registered: not expected
    ({"PreToolUse": (9, 1), "PostToolUse": (3, 900), "PostToolUseFailure": (5, 2)},
     ["PreToolUse", "PostToolUse"], []),  # failures answer the calls too
    ({"Stop": (7, 3)}, ["UserPromptSubmit", "Stop"], [("UserPromptSubmit",)]),
])
def test_stopped_hooks_table(hooks, registered, stopped):
    seen = {name: {"count": n, "secondsAgo": ago} for name, (n, ago) in hooks.items()}
    assert [quiet for quiet, *_ in _doctor.stopped_hooks(seen, registered)] == stopped
