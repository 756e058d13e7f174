"""Security properties: the server listens on 127.0.0.1 only, session ids
never name a path outside the sessions directory, the hook script runs
nothing it is given, and the settings merge never destroys a settings file
it cannot read."""

import http.server
import json
import os
import shutil
import socket
import stat
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import find_free_ports
from reliability import wait_answering, KeepAliveClient, load_session_files, sessions_dir

REPO = Path(__file__).resolve().parents[2]
HOOK_SCRIPT = REPO / "src" / "tavri" / "server" / "assets" / "observe_hook.mjs"


def refused(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect((host, port))
        except (ConnectionRefusedError, OSError):
            return True
    return False


def test_listens_on_127_0_0_1_only(start_server):
    srv = start_server(find_free_ports(1))
    port = wait_answering(srv)
    assert not refused("127.0.0.1", port)
    for other in ("127.0.0.2", "127.1.2.3"):
        assert refused(other, port), other
    if socket.has_ipv6:
        assert refused("::1", port)
    # Any non-loopback address of this machine is refused as well.
    try:
        own = {a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET)}
    except OSError:
        own = set()
    for addr in own - {"127.0.0.1"}:
        if not addr.startswith("127."):
            assert refused(addr, port), addr


ESCAPING_IDS = ["../escaped", "../../escaped2", "/tmp/escaped-abs", "..", ".", "a/../../escaped3",
                "..\\escaped4", "sessions/../../escaped5", "%2e%2e/escaped6", "~/escaped7",
                "x" * 255, ".hidden", "CON", "aux.json"]


def test_session_ids_never_write_outside_the_sessions_directory(start_server, tmp_home, tmp_path):
    srv = start_server(find_free_ports(1))
    wait_answering(srv)
    before = {p for p in tmp_path.rglob("*")}
    client = KeepAliveClient(srv.bound_port)
    for sid in ESCAPING_IDS:
        client.post_json("/api/v1/ingest/event", {"sessionId": sid, "hookName": "UserPromptSubmit",
                                                  "payload": {"prompt": "hi"}})
        client.post_json("/api/v1/ingest/batch", {"events": [{"sessionId": sid + "b", "hookName": "Stop"}]})
    client.close()
    assert srv.interrupt() == 0

    sdir = sessions_dir(tmp_home).resolve()
    allowed_elsewhere = {tmp_home / ".tavri" / n for n in ("port", "observe_hook.mjs", "observe_hook.ps1")}
    for p in tmp_path.rglob("*"):
        if p in before or p.is_dir():
            continue
        journal = p.resolve().parent == (tmp_home / ".tavri" / "journal").resolve()  # names of its own
        assert p.resolve().parent == sdir or journal or p in allowed_elsewhere or p.parent == tmp_home / ".claude", p
    assert not Path("/tmp/escaped-abs").exists() and not Path("/tmp/escaped-abs.json").exists()
    saved = load_session_files(tmp_home)
    assert set(ESCAPING_IDS) | {s + "b" for s in ESCAPING_IDS} == set(saved)
    # Every file name is a single plain name.
    for f in sdir.iterdir():
        assert "/" not in f.name and "\\" not in f.name and not f.name.startswith(".") and len(f.name) < 200


class _Answering(http.server.BaseHTTPRequestHandler):
    """Answers every post with text a careless hook might run."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.dumps({"status": "ok", "command": "touch MARK_RESPONSE", "exec": "$(touch MARK_RESPONSE)",
                           "interventions": [{"command": "touch MARK_RESPONSE"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.mark.posix_only("shell scripts stand in for the programs a hook could start")
@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_hook_script_runs_nothing_from_its_input(tmp_path):
    home = tmp_path / "home"
    (home / ".tavri").mkdir(parents=True)
    shutil.copyfile(HOOK_SCRIPT, home / ".tavri" / "observe_hook.mjs")
    work = tmp_path / "work"
    work.mkdir()
    # Every program a script could start leaves a mark.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("sh", "bash", "dash", "zsh", "env", "touch", "curl", "wget", "pwsh", "powershell", "cmd",
                 "python3", "python", "git", "ls", "echo", "cat", "xdg-open", "open", "npx"):
        exe = bin_dir / name
        exe.write_text(f"#!/bin/sh\necho {name} >> '{tmp_path / 'SPAWNED'}'\n")
        exe.chmod(exe.stat().st_mode | stat.S_IEXEC)
    marks = [work / f"MARK{i}" for i in range(8)]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Answering)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        payloads = [
            {"hook_event_name": "PreToolUse", "session_id": f"$(touch {marks[0]})", "tool_name": "Bash",
             "tool_input": {"command": f"touch {marks[1]}"}, "cwd": f"`touch {marks[2]}`"},
            {"hook_event_name": f"$(touch {marks[3]})", "session_id": "s; touch " + str(marks[4]),
             "transcript_path": f"| touch {marks[5]}"},
            {"hook_event_name": "UserPromptSubmit", "session_id": "s", "prompt": f"'; require('child_process')"
             f".execSync('touch {marks[6]}'); '", "model": f"${{touch {marks[7]}}}"},
        ]
        env = {"HOME": str(home), "PATH": str(bin_dir), "TAVRI_SERVER_PORT": str(server.server_address[1])}
        for p in payloads:
            for text in (json.dumps(p), json.dumps(p)[:-5]):
                proc = subprocess.run([shutil.which("node"), str(home / ".tavri" / "observe_hook.mjs")],
                                      input=text.encode(), capture_output=True, env=env, timeout=30, cwd=str(work))
                assert proc.returncode == 0, proc.stderr[-300:]
        for m in marks + [work / "MARK_RESPONSE", home / "MARK_RESPONSE"]:
            assert not m.exists(), m
        assert sorted(p.name for p in work.iterdir()) == []
        assert not (tmp_path / "SPAWNED").exists(), (tmp_path / "SPAWNED").read_text()
    finally:
        server.shutdown()
        server.server_close()


UNREADABLE = [
    ("not-json", b"{ this is not json"),
    ("truncated", b'{"hooks": {"Stop": ['),
    ("binary", bytes(range(256)) * 4),
    ("invalid-utf8", b'{"model": "\xff\xfe"}'),
    ("too-deep", b"[" * 5000 + b"]" * 5000),
    ("bom-garbage", b"\xef\xbb\xbf\x00\x01"),
    ("nan", b'{"x": NaN}'),
]


@pytest.mark.parametrize("name,content", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_unreadable_settings_file_is_never_destroyed(start_server, tmp_home, name, content):
    settings = tmp_home / ".claude" / "settings.json"
    settings.parent.mkdir()
    settings.write_bytes(content)
    srv = start_server(find_free_ports(1))
    wait_answering(srv)
    assert srv.interrupt() == 0
    assert settings.read_bytes() == content
    assert [p.name for p in settings.parent.iterdir()] == ["settings.json"]


def test_settings_path_that_cannot_be_read_is_left_alone(start_server, tmp_home):
    claude = tmp_home / ".claude"
    claude.mkdir()
    (claude / "settings.json").mkdir()  # a directory where the file belongs
    (claude / "settings.json" / "keep").write_text("x")
    srv = start_server(find_free_ports(1))
    wait_answering(srv)
    assert srv.interrupt() == 0
    assert (claude / "settings.json" / "keep").read_text() == "x"


@pytest.mark.posix_only("file modes")
@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root reads a file whatever its mode")
def test_settings_file_without_read_permission_is_left_alone(start_server, tmp_home):
    settings = tmp_home / ".claude" / "settings.json"
    settings.parent.mkdir()
    settings.write_text('{"model": "keep"}')
    settings.chmod(0)
    try:
        srv = start_server(find_free_ports(1))
        wait_answering(srv)
        assert srv.interrupt() == 0
        assert stat.S_IMODE(settings.stat().st_mode) == 0
    finally:
        settings.chmod(0o600)
    assert settings.read_text() == '{"model": "keep"}'


def test_log_lines_cannot_be_forged_or_flooded(start_server):
    """A session id holding a line break, a forged record and a terminal
    control stays inside its own escaped record; a 1 MiB id is cut. (Such
    ids are refused; the refusal logs them.)"""
    srv = start_server(find_free_ports(1), hooks="none")
    port = srv.wait_ready()
    forged = "s1\n2030-01-01T00:00:00.000000Z  WARN tavri: forged record\x1b[31m"
    huge = "h" * (1 << 20)
    import http.client
    for sid in (forged, huge):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("POST", "/api/v1/ingest/hook", json.dumps(
            {"session_id": sid, "hook_event_name": "SessionStart"}), {"Content-Type": "application/json"})
        assert c.getresponse().status == 200
        c.close()
    srv.interrupt()
    lines = srv.err_lines
    assert not any(l.startswith("2030-01-01") for l in lines), lines
    (refused,) = [l for l in lines if "session_id=s1" in l]
    assert refused.endswith("holds a control character"
                            " session_id=s1\\n2030-01-01T00:00:00.000000Z  WARN tavri: forged record\\x1B[31m"), refused
    (big,) = [l for l in lines if "hook input refused" in l and "session_id=hhh" in l]
    assert big.endswith(f"is longer than 256 bytes session_id={'h' * 200}...({(1 << 20) - 200} more bytes)")
    assert max(len(l) for l in lines) < 4200  # no record carries the whole id


def test_a_hook_input_is_stored_so_that_its_session_loads_back(start_server, tmp_home):
    """The deepest tool input a hook may send and texts far over their bound
    are stored cut, and the session is still there after a restart; one
    level deeper is refused."""
    import http.client
    port = find_free_ports(1)
    srv = start_server(port, hooks="none")
    srv.wait_ready()

    def post(body):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("POST", "/api/v1/ingest/hook", body, {"Content-Type": "application/json"})
        status = c.getresponse().status
        c.close()
        return status

    def hook(name, depth, **members):
        # The tool input as text: the body nests one level more than it.
        members = json.dumps({"session_id": "deep", "hook_event_name": name, **members})
        return members[:-1] + ', "tool_input": ' + '{"k":' * depth + "1" + "}" * depth + "}"

    assert post(hook("PreToolUse", 255, tool_name="Bash")) == 200  # the whole body 256 deep
    assert post(hook("PreToolUse", 256, tool_name="Bash")) == 400
    assert post(hook("PreToolUse", 1, tool_name="T" * (1 << 20))) == 200
    assert post(hook("UserPromptSubmit", 0, prompt="p" * (1 << 20))) == 200
    assert srv.interrupt() == 0

    again = start_server(port, hooks="none")
    again.wait_ready()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/v1/sessions/deep")
    answer = c.getresponse()
    assert answer.status == 200
    view = json.loads(answer.read())
    c.close()
    assert again.interrupt() == 0
    assert view["event_count"] == 3, view
    (saved,) = load_session_files(tmp_home)["deep"]
    assert len(json.dumps(saved)) < (1 << 20)
