"""Hook installer modes and the `tavri hooks` command: switching between
command and http mode replaces only our own hook objects, never duplicates
them and never touches other tools' hooks; uninstall removes exactly ours;
status tells what is registered and whether a server answers."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import child_env

EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure", "SessionEnd",
          "Stop", "PreCompact", "PostCompact", "SubagentStart", "SubagentStop", "Notification"]
COMMAND_ONLY_IN_HTTP_MODE = {"SessionStart", "Notification"}
OTHER_TOOLS = {
    "env": {"FOO": "1"},
    "hooks": {
        "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}],
        "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "notify-send done"},
                                            {"type": "http", "url": "http://127.0.0.1:9/other-tool"}]}],
        "CustomThing": [{"matcher": "", "hooks": [{"type": "command", "command": "x"}]}],
    },
}


def tavri(home, *args):
    return subprocess.run([sys.executable, "-m", "tavri_sdk", *args], env=child_env(home), capture_output=True,
                          text=True, timeout=60)


def settings(home):
    return json.loads((home / ".claude" / "settings.json").read_text())


def ours(home, event):
    """Our hook objects of an event's empty-matcher group, as (type, target)."""
    out = []
    for group in settings(home)["hooks"].get(event, []):
        for h in group.get("hooks", []):
            text = h.get("url") or h.get("command", "")
            if "/api/v1/ingest/hook" in text or "/.tavri/observe_hook." in text:
                out.append((h["type"], text))
    return out


def others_untouched(home):
    s = settings(home)
    assert s["env"] == {"FOO": "1"}
    assert s["hooks"]["PreToolUse"][0] == OTHER_TOOLS["hooks"]["PreToolUse"][0]
    assert s["hooks"]["Stop"][0]["hooks"][:2] == OTHER_TOOLS["hooks"]["Stop"][0]["hooks"]
    assert s["hooks"]["CustomThing"] == OTHER_TOOLS["hooks"]["CustomThing"]


def http_headers(home):
    """The headers of our http hooks (one set for all)."""
    found = set()
    for groups in settings(home)["hooks"].values():
        for g in groups:
            for h in g.get("hooks", []):
                if h.get("type") == "http" and "/api/v1/ingest/hook" in h.get("url", ""):
                    found.add(json.dumps(h.get("headers")))
    return found


def node_command(home, port):
    """The one command an event gets here: node (by its absolute path where
    installed) running the script, every path in double quotes."""
    tavri_dir = re.escape((home / ".tavri").as_posix())
    return re.compile(rf'(?:"[^"]+"|node) "{tavri_dir}/observe_hook\.mjs" --port {port}')


def check_mode(home, mode, port):
    node = node_command(home, port)
    http = ("http", f"http://127.0.0.1:{port}/api/v1/ingest/hook")
    for event in EVENTS:
        got = ours(home, event)
        if mode == "command" or event in COMMAND_ONLY_IN_HTTP_MODE:
            assert len(got) == 1 and got[0][0] == "command" and node.fullmatch(got[0][1]), (mode, event, got)
        else:
            assert got == [http], (mode, event)
    if mode == "http":
        # Claude Code sends the install token with every post.
        token = (home / ".tavri" / "token").read_text().strip()
        assert http_headers(home) == {json.dumps({"Authorization": f"Bearer {token}"})}
    others_untouched(home)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "user"
    (h / ".claude").mkdir(parents=True)
    (h / ".claude" / "settings.json").write_text(json.dumps(OTHER_TOOLS, indent=2))
    return h


def test_switching_modes_both_ways_twice(home):
    snapshots = {}
    for round_ in range(2):
        for mode in ("http", "command"):
            r = tavri(home, "hooks", "install", "--mode", mode, "--port", "4100")
            assert r.returncode == 0, r.stderr
            assert f"({mode} mode, port 4100)" in r.stdout
            check_mode(home, mode, 4100)
            text = (home / ".claude" / "settings.json").read_text()
            if round_ == 0:
                snapshots[mode] = text
            else:
                assert text == snapshots[mode], f"{mode} differs between rounds"
    # The same mode again changes nothing.
    for mode in ("command", "http"):
        tavri(home, "hooks", "install", "--mode", mode, "--port", "4100")
        before = (home / ".claude" / "settings.json").read_text()
        tavri(home, "hooks", "install", "--mode", mode, "--port", "4100")
        assert (home / ".claude" / "settings.json").read_text() == before


def test_http_mode_follows_the_port_command_mode_keeps_an_earlier_installation(home):
    tavri(home, "hooks", "install", "--mode", "http", "--port", "4100")
    tavri(home, "hooks", "install", "--mode", "http", "--port", "4200")
    check_mode(home, "http", 4200)  # the url must name the new port, once
    tavri(home, "hooks", "install", "--mode", "command", "--port", "4300")
    tavri(home, "hooks", "install", "--mode", "command", "--port", "4400")
    # An installed command on one port is an earlier installation that
    # command mode leaves as it is (its script still reads the port file).
    assert any(kind == "command" and node_command(home, 4300).fullmatch(text) for kind, text in ours(home, "Stop"))


def test_uninstall_removes_exactly_our_hooks(home):
    for mode in ("command", "http"):
        assert tavri(home, "hooks", "install", "--mode", mode, "--port", "4100").returncode == 0
        r = tavri(home, "hooks", "uninstall")
        assert r.returncode == 0 and r.stdout.startswith("Removed ")
        assert settings(home) == OTHER_TOOLS
    r = tavri(home, "hooks", "uninstall")
    assert r.stdout.strip() == "Removed 0 Tavri hook(s)"


def test_status_names_mode_ports_and_server(home, start_server, free_port):
    r = tavri(home, "hooks", "status")
    assert "Mode: none" in r.stdout
    srv = start_server(free_port, home=home, hooks="http")
    port = srv.wait_ready()
    r = tavri(home, "hooks", "status")
    assert "Mode: http" in r.stdout and "  PostToolUse: http" in r.stdout and "  SessionStart: command" in r.stdout
    assert f"Server on port {port}: answers" in r.stdout
    assert srv.interrupt() == 0
    r = tavri(home, "hooks", "status")
    assert f"Server on port {port}: does not answer" in r.stdout


def test_serve_hooks_none_installs_nothing_and_bad_modes_are_refused(tmp_path, start_server, free_port):
    home = tmp_path / "bare"
    home.mkdir()
    srv = start_server(free_port, home=home, hooks="none")
    srv.wait_ready()
    assert srv.interrupt() == 0
    assert not (home / ".claude").exists() and not (home / ".tavri" / "port").exists()

    r = subprocess.run([sys.executable, "-c", "import tavri_sdk; tavri_sdk.serve(3000, hooks='both')"],
                       env=child_env(home), capture_output=True, text=True, timeout=60)
    assert "ValueError: serve() argument 'hooks' must be 'auto', 'command', 'http' or 'none', not 'both'" in r.stderr
    assert r.stdout == ""
    r = tavri(home, "serve", "--hooks", "both")
    assert r.returncode == 2 and "invalid choice" in r.stderr


TELEMETRY_ENV = {"CLAUDE_CODE_ENABLE_TELEMETRY": "1", "OTEL_LOGS_EXPORTER": "otlp", "OTEL_METRICS_EXPORTER": "otlp",
                 "OTEL_EXPORTER_OTLP_PROTOCOL": "http/protobuf"}


def test_telemetry_is_opt_in_merged_into_env_and_removed_exactly(home):
    # Never on by default: a plain install adds no variable.
    assert tavri(home, "hooks", "install", "--port", "4100").returncode == 0
    assert settings(home)["env"] == {"FOO": "1"}
    assert "Telemetry: off" in tavri(home, "hooks", "status").stdout

    r = tavri(home, "hooks", "install", "--port", "4100", "--telemetry")
    assert r.returncode == 0, r.stderr
    assert "Claude Code telemetry goes to http://127.0.0.1:4100" in r.stdout
    token = (home / ".tavri" / "token").read_text().strip()
    assert settings(home)["env"] == {"FOO": "1", **TELEMETRY_ENV, "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:4100",
                                     "OTEL_EXPORTER_OTLP_HEADERS": f"Authorization=Bearer {token}"}
    r = tavri(home, "hooks", "status", "--json")
    assert "Telemetry: on, to port 4100" in r.stdout
    assert token not in r.stdout and "Authorization=Bearer <token>" in r.stdout  # the token is never shown
    # Installing again on another port moves our endpoint, once.
    assert tavri(home, "hooks", "install", "--port", "4200", "--telemetry").returncode == 0
    assert settings(home)["env"]["OTEL_EXPORTER_OTLP_ENDPOINT"] == "http://127.0.0.1:4200"

    r = tavri(home, "hooks", "uninstall")
    assert r.returncode == 0 and "Removed 6 Tavri telemetry setting(s)" in r.stdout
    assert settings(home) == OTHER_TOOLS


def test_telemetry_never_overrides_the_users_own_exporter(home):
    own = dict(OTHER_TOOLS, env={"FOO": "1", "OTEL_EXPORTER_OTLP_ENDPOINT": "https://collector.example:4318",
                                 "OTEL_LOGS_EXPORTER": "otlp"})
    (home / ".claude" / "settings.json").write_text(json.dumps(own, indent=2))
    r = tavri(home, "hooks", "install", "--port", "4100", "--telemetry")
    assert r.returncode == 1
    assert "already sets OTEL_EXPORTER_OTLP_ENDPOINT to another value" in r.stderr
    assert "collector.example" not in r.stdout + r.stderr  # the value is never shown
    assert settings(home)["env"] == own["env"]
    # Uninstall leaves a set-up that is not ours alone.
    tavri(home, "hooks", "uninstall")
    assert settings(home)["env"] == own["env"]
    r = tavri(home, "hooks", "status")
    assert "Telemetry: off (partly set: OTEL_LOGS_EXPORTER)" in r.stdout
