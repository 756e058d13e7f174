"""``tavri doctor``: checks everything the hooks need to reach the server.

Each check prints one line: "ok", "info" (worth knowing, nothing to fix) or
"FAIL" followed by the fix. The exit status is 0 when nothing failed, 1
otherwise.

Hooks that silently stopped: some hook types always come in pairs
(PreToolUse with PostToolUse or PostToolUseFailure, UserPromptSubmit with
Stop). When one side of a pair has reached the server at least
`PAIR_LAG_CALLS` times more often than the other, and the other has not been
seen for `PAIR_LAG_SECONDS` longer (or not at all since the server started),
the other one counts as stopped. Both thresholds leave room for tool calls
still running and turns the user interrupted.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from . import _hooks
from ._local import get_json

PAIRS = [(("PreToolUse",), ("PostToolUse", "PostToolUseFailure")), (("UserPromptSubmit",), ("Stop",))]
PAIR_LAG_CALLS = 5
PAIR_LAG_SECONDS = 300


def _ago(seconds):
    if seconds < 120:
        return f"{seconds} s ago"
    if seconds < 7200:
        return f"{seconds // 60} min ago"
    return f"{seconds // 3600} h ago"


class Report:
    def __init__(self, out):
        self.out = out
        self.failures = 0

    def ok(self, text):
        print(f"  ok    {text}", file=self.out)

    def info(self, text):
        print(f"  info  {text}", file=self.out)

    def fail(self, text, fix):
        self.failures += 1
        print(f"  FAIL  {text}", file=self.out)
        print(f"        fix: {fix}", file=self.out)


def _side(hooks, names):
    """(calls, seconds since the latest) of the hook types `names` together;
    seconds is None when none of them was seen."""
    seen = [hooks[n] for n in names if n in hooks]
    if not seen:
        return 0, None
    return sum(s["count"] for s in seen), min(s["secondsAgo"] for s in seen)


def stopped_hooks(hooks, registered):
    """The registered hook types that stopped reaching the server while their
    partner goes on: [(names, partner names, partner calls, seconds or None)]."""
    found = []
    for a, b in PAIRS:
        for quiet, busy in ((a, b), (b, a)):
            if not any(n in registered for n in quiet):
                continue
            quiet_calls, quiet_ago = _side(hooks, quiet)
            busy_calls, busy_ago = _side(hooks, busy)
            if busy_ago is None or busy_calls - quiet_calls < PAIR_LAG_CALLS:
                continue
            if quiet_ago is None or quiet_ago - busy_ago >= PAIR_LAG_SECONDS:
                found.append((quiet, busy, busy_calls, quiet_ago))
    return found


def _check_settings(report, status, choice):
    registered = status["events"]
    settings = status["settings"]
    if not status["readable"]:
        if Path(settings).exists():
            report.fail(f"{settings} cannot be read or is not valid JSON",
                        f"repair the file (it must hold a JSON object), then run `tavri hooks install`")
        else:
            report.fail(f"{settings} does not exist: no hooks are registered",
                        "run `tavri serve` (it registers the hooks) or `tavri hooks install`")
        return
    missing = [e for e in status["all_events"] if e not in registered]
    ports = status["ports"]
    where = f"port {ports[0]}" if len(ports) == 1 else "ports " + ", ".join(map(str, ports))
    if not registered:
        report.fail(f"no Tavri hooks in {settings}",
                    "run `tavri serve` (it registers the hooks) or `tavri hooks install`")
    elif missing:
        report.fail(f"hooks missing for {', '.join(missing)} ({status['mode']} mode, {where})",
                    f"run `tavri hooks install --port {ports[0] if ports else 3000}`")
    else:
        report.ok(f"hooks registered for all {len(registered)} events ({status['mode']} mode, {where})")
    if len(ports) > 1:
        report.fail(f"the hooks name several ports ({', '.join(map(str, ports))})",
                    f"run `tavri hooks uninstall`, then `tavri hooks install --port {ports[-1]}`")
    if status["mode"] == "http" and choice["mode"] == "command" and choice["version"]:
        report.fail(f"http hooks registered, but {choice['reason']}: they post nothing",
                    "run `tavri hooks install --mode command`, or update Claude Code")
    elif status["mode"] == "command" and choice["mode"] == "http":
        report.info(f"command hooks registered; http hooks would spare the agent a Node.js start per call "
                    f"({choice['reason']}): `tavri hooks install --mode http`")
    else:
        report.info(f"auto mode chooses {choice['mode']}: {choice['reason']}")


def _check_server(report, port, registered):
    try:
        status, health = get_json(port, "/api/v1/health")
    except OSError:
        status, health = None, None
    if status != 200 or not isinstance(health, dict) or health.get("status") != "ok":
        report.fail(f"no Tavri server answers on port {port}", f"start it: `tavri serve --port {port}`")
        return
    report.ok(f"the server answers on port {port}")
    try:
        _, ingest = get_json(port, "/api/v1/ingest/status")
    except OSError:
        ingest = None
    if not isinstance(ingest, dict) or not isinstance(ingest.get("hooks"), dict):
        report.info("this server does not say which hooks reached it")
        return
    hooks = ingest["hooks"]
    since = ingest.get("hooksSince", "its start")
    seen = [f"{name} {_ago(h['secondsAgo'])} ({h['via']})" for name, h in sorted(hooks.items())
            if name in registered]
    if seen:
        report.ok(f"hooks seen since {since}: " + "; ".join(seen))
    elif registered:
        report.info(f"no hook has reached this server since {since} (no Claude Code session at work?)")
    for quiet, busy, calls, ago in stopped_hooks(hooks, registered):
        last = "not once" if ago is None else f"last {_ago(ago)}"
        report.fail(f"{' / '.join(quiet)} stopped reaching the server ({last}) while {' / '.join(busy)} "
                    f"arrived {calls} times",
                    "check `tavri hooks status` and ~/.tavri/hook.log, then run `tavri hooks install` "
                    f"and start a new Claude Code session")


def _check_node(report, registered):
    if not any("command" in kinds for kinds in registered.values()):
        return
    node = shutil.which("node")
    if node is None:
        report.fail("`node` is not on PATH: the command hooks cannot run",
                    "install Node.js, or use http hooks (Claude Code 2.1.63 or later): "
                    "`tavri hooks install --mode http`")
        return
    try:
        version = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=5).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        version = ""
    report.ok(f"node {version} ({node}) runs the command hooks".replace("  ", " "))


def _last_line(path, tail_bytes=4096):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - tail_bytes))
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return None
    return lines[-1] if lines else None


def _check_hook_log(report, settings, registered):
    """The hook script logs each post; its last line tells whether the
    latest command hook reached a server."""
    if not any("command" in kinds for kinds in registered.values()):
        return
    log = Path(settings).parent.parent / ".tavri" / "hook.log"
    last = _last_line(log)
    if last is None:
        return
    message = last.split("] ", 1)[-1]
    if message.startswith("OK "):
        report.ok(f"the hook script's last post went through: {last}")
    else:
        report.info(f"the hook script's last post failed (a server down then?): {last}")


def _check_transcripts(report, settings):
    projects = Path(settings).parent / "projects"
    if not projects.exists():
        report.info(f"{projects} does not exist yet (Claude Code makes it with its first session)")
        return
    try:
        os.listdir(projects)
    except OSError as e:
        report.fail(f"{projects} cannot be read ({e.strerror}): token counts from transcripts are lost",
                    f"give your user read access: `chmod u+rx {projects}`")
        return
    report.ok(f"the transcript folder {projects} is readable")


def _check_telemetry(report, status, port):
    telemetry = status.get("telemetry") or {}
    if telemetry.get("enabled"):
        if telemetry["port"] != port:
            report.fail(f"Claude Code's telemetry goes to port {telemetry['port']}, the server is on {port}",
                        f"run `tavri hooks install --telemetry --port {port}`")
        else:
            report.ok(f"telemetry on, to port {port}")
    elif telemetry.get("env"):
        report.fail("telemetry is partly set (" + ", ".join(sorted(telemetry["env"])) + ")",
                    f"run `tavri hooks install --telemetry --port {port}`, or `tavri hooks uninstall` "
                    "to remove it")
    else:
        report.info(f"telemetry off (`tavri hooks install --telemetry --port {port}` adds request costs "
                    "and API errors)")


def _last_port(status):
    """The port of the last server start (its port file), else the one the
    hooks name, else 3000."""
    port_file = Path(status["settings"]).parent.parent / ".tavri" / "port"
    try:
        return int(port_file.read_text().strip())
    except (OSError, ValueError):
        return status["ports"][0] if status["ports"] else 3000


def run(port=None, out=None):
    out = out or sys.stdout
    report = Report(out)
    status = _hooks.admin({"action": "status"})
    choice = _hooks.admin({"action": "choose"})
    if port is None:
        port = _last_port(status)
    print(f"Claude Code settings: {status['settings']}", file=out)
    _check_settings(report, status, choice)
    _check_node(report, status["events"])
    _check_hook_log(report, status["settings"], status["events"])
    print(f"Server on port {port}:", file=out)
    _check_server(report, port, status["events"])
    print("Claude Code:", file=out)
    _check_transcripts(report, status["settings"])
    _check_telemetry(report, status, port)
    print("All is well." if report.failures == 0 else
          f"{report.failures} problem(s) found; each fix is given above.", file=out)
    return 0 if report.failures == 0 else 1
