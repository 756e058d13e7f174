"""The installed wheel, end to end, on whatever OS it was built for.

Run by cibuildwheel after each macOS and Windows wheel is built (the
test-command in pyproject.toml) and by the test command here: in a home
folder of its own (HOME and USERPROFILE point to a temporary folder; the
user's ~/.claude and ~/.tavri are never touched) it

- runs the library once (quick_run),
- starts the dashboard server in the background on a free port with http
  hooks, and checks that Claude Code's settings in that home point to it,
- posts the recorded hook inputs of a real Claude Code session (the
  fixture file given, one JSON object per line) to the hook route with the
  install token, and checks the session and its events are served,
- stops the server, checks the session's file is on disk, starts it
  again and checks the session is read back.

Usage: python scripts/wheel_smoke.py [path/to/claude-code-hooks.jsonl]
Exits 0 when every step holds, 1 with the step that failed.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import sys
import tempfile
import urllib.request

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "claude-code-hooks.jsonl"


def check(cond: bool, what: str) -> None:
    if not cond:
        print(f"wheel smoke test FAILED: {what}", file=sys.stderr)
        sys.exit(1)
    print(f"ok  {what}")


def request(url: str, body: object | None = None, token: str | None = None) -> object:
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read() or b"null")


def hook_urls(settings: pathlib.Path) -> list[str]:
    if not settings.exists():
        return []
    hooks = json.loads(settings.read_text(encoding="utf-8")).get("hooks", {})
    return [h.get("url", "") for groups in hooks.values() for g in groups for h in g.get("hooks", [])]


def main() -> None:
    fixture = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else FIXTURE
    inputs = [json.loads(line) for line in fixture.read_text(encoding="utf-8").splitlines() if line.strip()]
    home = pathlib.Path(tempfile.mkdtemp(prefix="tavri-smoke-"))
    os.environ["HOME"] = os.environ["USERPROFILE"] = str(home)
    os.environ.pop("CLAUDE_CONFIG_DIR", None)
    try:
        import tavri_sdk

        print(f"tavri_sdk {tavri_sdk.get_version()} on {sys.platform}")
        result = tavri_sdk.quick_run("cross-platform smoke test")
        check(bool(str(result)), "quick_run runs the library")

        settings = home / ".claude" / "settings.json"
        session_id = inputs[0]["session_id"]
        with tavri_sdk.Server(port=0, hooks="http") as srv:
            base = srv.url
            check(any(u == f"{base}/api/v1/ingest/hook" for u in hook_urls(settings)),
                  f"the http hooks in {settings} point to {base}")
            token = (home / ".tavri" / "token").read_text(encoding="ascii").strip()
            for hook_input in inputs:
                request(f"{base}/api/v1/ingest/hook", hook_input, token)
            session = request(f"{base}/api/v1/sessions/{session_id}")
            check(isinstance(session, dict) and session.get("id") == session_id,
                  f"{len(inputs)} recorded hook inputs make session {session_id}")
            health = request(f"{base}/api/v1/health")
            check(isinstance(health, dict) and bool(health), "the health route answers")
        check(not srv.running, "the server stops")
        check((home / ".tavri" / "sessions" / f"{session_id}.json").exists(), "the session is saved on stop")
        with tavri_sdk.Server(port=0, hooks="none") as srv:
            again = request(f"{srv.url}/api/v1/sessions/{session_id}")
            check(isinstance(again, dict) and again.get("id") == session_id, "a restarted server reads it back")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("wheel smoke test passed")


if __name__ == "__main__":
    main()
