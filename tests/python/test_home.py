"""The server's hold on a home's .tavri folder, over real processes: one
server per home (a second one refuses to start and names the first; a
killed one leaves no lock behind), folders and files private to the user
whatever the umask, hooks registered only with their scripts written, and
a sessions folder that cannot be written told at start and on the health
route."""

import json
import os
import stat
import subprocess
import sys

import pytest

from api_client import Api
from conftest import child_env, find_free_ports


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def get_json(port, path):
    return Api(port).call("GET", path)


def post_event(port, session):
    Api(port).post("/api/v1/ingest/event",
                   {"agentClass": "claude-code", "sessionId": session, "hookName": "SessionStart", "payload": {}})


def tavri(home, *args, timeout=60):
    return subprocess.run([sys.executable, "-m", "tavri_sdk", *args], env=child_env(home), capture_output=True,
                          text=True, timeout=timeout)


class Umask:
    def __init__(self, mask):
        self.mask = mask

    def __enter__(self):
        self.old = os.umask(self.mask)

    def __exit__(self, *exc):
        os.umask(self.old)


def test_second_server_refuses_to_start_and_names_the_first(start_server, tmp_home):
    first = start_server(find_free_ports(1), hooks="none")
    port = first.wait_ready()
    post_event(port, "kept")

    # The command line: exit 1 with one clear line; serve() raises.
    other = find_free_ports(1)
    cli = tavri(tmp_home, "serve", "--port", str(other), "--hooks", "none")
    assert cli.returncode == 1
    assert f"A Tavri server is already running for this home on port {port}" in cli.stderr, cli.stderr
    assert "Traceback" not in cli.stderr
    second = start_server(other, hooks="none")
    assert second.finish(timeout=60) != 0
    assert any(f"already running for this home on port {port}" in l for l in second.err_lines), second.err_lines
    assert not any(l.startswith("  http://") for l in second.lines)  # never came up, never bound

    status = tavri(tmp_home, "hooks", "status")
    assert f"Running server for this home: port {port} (pid {first.proc.pid})" in status.stdout, status.stdout
    assert f"Server on port {port}: answers" in status.stdout

    # The first server keeps its session and saves it at exit.
    assert first.interrupt() == 0
    assert (tmp_home / ".tavri" / "sessions" / "kept.json").exists()
    assert "Running server for this home: none" in tavri(tmp_home, "hooks", "status").stdout


def test_a_killed_server_leaves_no_lock_behind(start_server, tmp_home):
    first = start_server(find_free_ports(1), hooks="none")
    first.wait_ready()
    first.proc.kill()  # SIGKILL: nothing of the server runs afterwards
    first.proc.wait()
    second = start_server(find_free_ports(1), hooks="none")
    port = second.wait_ready()
    assert f"port {port}" in tavri(tmp_home, "hooks", "status").stdout
    assert second.interrupt() == 0


@pytest.mark.posix_only("file modes and the umask")
def test_folders_and_files_are_private_whatever_the_umask(start_server, tmp_home):
    tavri_dir = tmp_home / ".tavri"
    sessions = tavri_dir / "sessions"
    with Umask(0o022):
        # What an earlier version left: readable by everyone.
        sessions.mkdir(parents=True)
        (sessions / "old.json").write_text(json.dumps({"id": "old", "status": "running"}))
        for name in ("port", "observe_hook.mjs", "observe_hook.ps1", "hook.log"):
            (tavri_dir / name).write_text("x")
        (tmp_home / "elsewhere.txt").write_text("not ours to change")
        assert mode_of(tavri_dir) == 0o755 and mode_of(sessions / "old.json") == 0o644

        srv = start_server(find_free_ports(1))
        port = srv.wait_ready()
        post_event(port, "new")
        assert srv.interrupt() == 0

    assert (mode_of(tavri_dir), mode_of(sessions)) == (0o700, 0o700)
    files = sorted(p.name for p in tavri_dir.iterdir() if p.is_file()) + sorted(p.name for p in sessions.iterdir())
    assert {"port", "observe_hook.mjs", "observe_hook.ps1", "hook.log", "server.lock", "old.json",
            "new.json"} <= set(files)
    for p in list(tavri_dir.iterdir()) + list(sessions.iterdir()):
        if p.is_file():
            assert mode_of(p) == 0o600, p
    assert mode_of(tmp_home / "elsewhere.txt") == 0o644
    # The agent's settings are the user's: their mode is theirs.
    assert mode_of(tmp_home / ".claude" / "settings.json") == 0o644


def test_hooks_are_registered_only_with_their_scripts_written(start_server, tmp_home):
    # The script cannot be written (a folder holds its name), even by root.
    (tmp_home / ".tavri" / "observe_hook.mjs").mkdir(parents=True)
    srv = start_server(find_free_ports(1))
    srv.wait_ready()
    assert any("Hooks not registered: their scripts could not be written" in l for l in srv.err_lines), srv.err_lines
    settings = tmp_home / ".claude" / "settings.json"
    assert not settings.exists() or "observe_hook" not in settings.read_text()
    assert srv.interrupt() == 0


def test_unwritable_sessions_folder_is_told_at_start_and_on_the_readiness_route(start_server, tmp_home):
    # A file where the folder should be: nothing can be saved, even by root.
    (tmp_home / ".tavri").mkdir()
    (tmp_home / ".tavri" / "sessions").write_text("not a folder")
    srv = start_server(find_free_ports(1), hooks="none")
    port = srv.wait_ready()
    banner = srv.lines.index("  Tavri Dashboard")
    told = [l for l in srv.lines[:banner] if l.startswith("Warning: sessions will not be saved")]
    assert told and "sessions" in told[0], srv.lines
    status, body = get_json(port, "/api/v1/health/readiness")
    assert status == 200
    assert body["storage"]["writable"] is False, body
    assert body["storage"]["problem"], body
    post_event(port, "lost")
    assert srv.interrupt() != 0  # and told again at exit

    # A writable folder says so.
    (tmp_home / ".tavri" / "sessions").unlink()
    srv = start_server(find_free_ports(1), hooks="none")
    port = srv.wait_ready()
    _, body = get_json(port, "/api/v1/health/readiness")
    assert body["storage"] == {"folder": str(tmp_home / ".tavri" / "sessions"), "writable": True, "problem": None}
    assert srv.interrupt() == 0
