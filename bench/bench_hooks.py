"""Cost of one hook call on the agent's side, command mode against http mode.

Command mode: Claude Code spawns `node ~/.tavri/observe_hook.mjs --port N`
with the hook input on standard input, and waits for it to exit.
Http mode: Claude Code posts the hook input itself to
POST /api/v1/ingest/hook; measured here as one POST from a keep-alive client.

Both use a real PostToolUse input from tests/fixtures/claude-code-hooks.jsonl
against the same running server (temporary home), in one run.

    python bench/bench_hooks.py [--calls 50]

Prints the median and p90 of each road and the ratio of the medians.
"""

import argparse
import json
import os
import subprocess
import time
from pathlib import Path

from benchlib import Client, running_server, summary

ROOT = Path(__file__).resolve().parents[1]


def post_tool_use():
    for line in (ROOT / "tests" / "fixtures" / "claude-code-hooks.jsonl").read_text().splitlines():
        if line.strip() and json.loads(line)["hook_event_name"] == "PostToolUse":
            return json.loads(line)
    raise SystemExit("no PostToolUse input in the fixture")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=50)
    args = ap.parse_args()
    # Command hooks: the server writes the script the CLI would run.
    with running_server(hooks="command", prefix="tavri-bench-hooks-") as srv:
        port = srv.bound_port
        env = dict(os.environ, HOME=srv.home, USERPROFILE=srv.home)
        hook_input = post_tool_use()
        body = json.dumps(hook_input)
        script = Path(srv.home) / ".tavri" / "observe_hook.mjs"

        command_ms = []
        for i in range(args.calls):
            t = time.perf_counter()
            subprocess.run(["node", str(script), "--port", str(port)], input=body, text=True, env=env, check=True)
            command_ms.append((time.perf_counter() - t) * 1000)

        # As an http hook sends it: the install token from the settings' header.
        client = Client(port, timeout=10)
        http_ms = []
        for i in range(args.calls):
            t = time.perf_counter()
            status, _ = client.request_raw("POST", "/api/v1/ingest/hook", body)
            http_ms.append((time.perf_counter() - t) * 1000)
            assert status == 200
        client.close()

        print(f"hook cost per call, PostToolUse input of {len(body)} bytes, same server, one run")
        cmd = summary("command mode (node observe_hook.mjs)", command_ms)
        htp = summary("http mode (POST /api/v1/ingest/hook)", http_ms)
        print(f"ratio command / http (medians): {cmd / htp:.0f}x")
        print("rerun: python bench/bench_hooks.py --calls 50")


if __name__ == "__main__":
    main()
