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
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post_tool_use():
    for line in (ROOT / "tests" / "fixtures" / "claude-code-hooks.jsonl").read_text().splitlines():
        if line.strip() and json.loads(line)["hook_event_name"] == "PostToolUse":
            return json.loads(line)
    raise SystemExit("no PostToolUse input in the fixture")


def summary(name, samples_ms):
    samples_ms = sorted(samples_ms)
    p90 = samples_ms[int(0.9 * (len(samples_ms) - 1))]
    med = statistics.median(samples_ms)
    print(f"{name:<34} median {med:8.3f} ms   p90 {p90:8.3f} ms   ({len(samples_ms)} calls)")
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=50)
    args = ap.parse_args()
    home = Path(tempfile.mkdtemp(prefix="tavri-bench-hooks-"))
    env = dict(os.environ, HOME=str(home), USERPROFILE=str(home))
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in server.stdout:
            if line.startswith("  http://"):
                port = int(line.rsplit(":", 1)[1])
                break
        deadline = time.monotonic() + 30
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/api/v1/health/readiness")
                c.getresponse().read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        hook_input = post_tool_use()
        body = json.dumps(hook_input)
        script = home / ".tavri" / "observe_hook.mjs"

        command_ms = []
        for i in range(args.calls):
            t = time.perf_counter()
            subprocess.run(["node", str(script), "--port", str(port)], input=body, text=True, env=env, check=True)
            command_ms.append((time.perf_counter() - t) * 1000)

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        # As an http hook sends it: the install token from the settings' header.
        headers = {"Content-Type": "application/json",
                   "Authorization": "Bearer " + (home / ".tavri" / "token").read_text().strip()}
        http_ms = []
        for i in range(args.calls):
            t = time.perf_counter()
            conn.request("POST", "/api/v1/ingest/hook", body, headers)
            r = conn.getresponse()
            r.read()
            http_ms.append((time.perf_counter() - t) * 1000)
            assert r.status == 200
        conn.close()

        print(f"hook cost per call, PostToolUse input of {len(body)} bytes, same server, one run")
        cmd = summary("command mode (node observe_hook.mjs)", command_ms)
        htp = summary("http mode (POST /api/v1/ingest/hook)", http_ms)
        print(f"ratio command / http (medians): {cmd / htp:.0f}x")
        print("rerun: python bench/bench_hooks.py --calls 50")
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        subprocess.run(["rm", "-rf", str(home)])


if __name__ == "__main__":
    main()
