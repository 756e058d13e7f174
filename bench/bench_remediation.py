"""Cost of a delivering hook answer against a silent one, in one run.

One server (temporary home). For every sample a fresh session gets the
hook calls of a file read twice (PreToolUse, PostToolUse, PreToolUse) and
then the timed call: the second PostToolUse:Read, whose detection run finds
the loop. With the server in advise mode that answer carries the loop nudge
as additional context (and records it in the session); in observe mode the
very same call answers {}. Samples alternate between the two modes (the
mode is switched through PUT /api/v1/harness between samples, untimed), so
both see the same server state and the same noise.

    python bench/bench_remediation.py [--samples 300]

Prints the median and p90 of each, and the median difference in
microseconds.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hook(session, name, tool=None, response=None):
    body = {"session_id": session, "hook_event_name": name, "cwd": "/tmp/p", "transcript_path": ""}
    if tool:
        body["tool_name"] = tool
        body["tool_input"] = {"file_path": "/tmp/p/NOTES.md"}
    if response is not None:
        body["tool_response"] = response
    return json.dumps(body)


class Client:
    def __init__(self, port, token):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.headers = {"Content-Type": "application/json", "Authorization": f"Bearer {token}"}

    def call(self, method, path, body):
        self.c.request(method, path, body=body, headers=self.headers)
        r = self.c.getresponse()
        data = r.read()
        assert r.status == 200, data
        return json.loads(data)


def summary(name, samples_us):
    samples_us = sorted(samples_us)
    p90 = samples_us[int(0.9 * (len(samples_us) - 1))]
    med = statistics.median(samples_us)
    print(f"{name:<44} median {med:8.1f} us   p90 {p90:8.1f} us   ({len(samples_us)} calls)")
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=300)
    args = ap.parse_args()
    home = Path(tempfile.mkdtemp(prefix="tavri-bench-remediation-"))
    env = dict(os.environ, HOME=str(home), USERPROFILE=str(home))
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port}, hooks='none', remediation='advise')"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in server.stdout:
            if line.startswith("  http://"):
                port = int(line.rsplit(":", 1)[1])
                break
        deadline = time.monotonic() + 30
        while True:
            try:
                c = Client(port, (home / ".tavri" / "token").read_text().strip())
                c.call("GET", "/api/v1/health/readiness", None)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

        times = {"advise": [], "observe": []}
        response = {"type": "text", "file": {"content": "milk"}}
        for i in range(2 * args.samples):
            mode = "advise" if i % 2 == 0 else "observe"
            c.call("PUT", "/api/v1/harness", json.dumps({"type": "remediation", "id": mode}))
            sid = f"bench-{i}"
            c.call("POST", "/api/v1/ingest/hook", hook(sid, "SessionStart"))
            c.call("POST", "/api/v1/ingest/hook", hook(sid, "PreToolUse", "Read"))
            c.call("POST", "/api/v1/ingest/hook", hook(sid, "PostToolUse", "Read", response))
            c.call("POST", "/api/v1/ingest/hook", hook(sid, "PreToolUse", "Read"))
            body = hook(sid, "PostToolUse", "Read", response)
            t0 = time.perf_counter_ns()
            answer = c.call("POST", "/api/v1/ingest/hook", body)
            times[mode].append((time.perf_counter_ns() - t0) / 1000)
            delivered = "hookSpecificOutput" in answer
            assert delivered == (mode == "advise"), (mode, answer)

        print(f"second PostToolUse:Read of a fresh session over loopback HTTP (keep-alive), {args.samples} each")
        silent = summary("silent answer {} (observe)", times["observe"])
        loud = summary("delivering answer: loop nudge (advise)", times["advise"])
        print(f"extra cost of delivering: {loud - silent:+.1f} us (median against median)")
        print("rerun: python bench/bench_remediation.py [--samples N]")
    finally:
        server.terminate()
        server.wait(timeout=60)


if __name__ == "__main__":
    main()
