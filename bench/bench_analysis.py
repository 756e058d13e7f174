"""Session analysis benchmark: the median response time of
GET /api/v1/sessions/{id}/analysis for a session holding 1,000 events and
100 detections (both lists at their bounds).

Run after `bash scripts/install.sh` (which installs tavri_sdk):

    python bench/bench_analysis.py [--requests 50] [--port 0]

The server runs in a child process with HOME and USERPROFILE set to a
temporary directory (removed at the end). The session is built through the
real ingest endpoint: batches of Claude Code hook envelopes (prompts, tool
calls that repeat, failing commands, context pressure) until the session
holds 1,000 events and 100 detections. Takes well under a minute.

Figures printed:
  session        events, detections, observations actually held
  analysis       median / p90 / min response time over --requests calls on
                 one keep-alive connection (after 5 warm-up calls), and the
                 size of the report
  detail         the same for GET /api/v1/sessions/{id}, for comparison
"""

import argparse
import json
import statistics
import sys
import time

from benchlib import Client, running_server

SESSION = "bench-analysis"


def envelope(i, hook, payload, tool=""):
    return {"sessionId": SESSION, "agentId": "root", "hookName": hook, "toolName": tool,
            "payload": payload, "flags": {"startsSession": True} if hook == "SessionStart" else {}}


def workload(n):
    """n hook envelopes of a busy coding session, in order."""
    out = [envelope(0, "SessionStart", {"model": "claude-sonnet-4"})]
    i = 1
    while len(out) < n:
        step = i % 10
        if step == 0:
            out.append(envelope(i, "UserPromptSubmit", {"prompt": f"step {i}: fix the failing test in module {i % 7}"}))
        elif step in (1, 2, 3, 4):
            path = f"/repo/src/module_{i % 7}.py"
            out.append(envelope(i, "PreToolUse", {"tool_input": {"file_path": path}}, "Read"))
            out.append(envelope(i, "PostToolUse", {"tool_name": "Read", "tool_input": {"file_path": path},
                                                    "tool_response": "def f():\n    return 1\n" * 20,
                                                    "duration_ms": 15 + i % 40,
                                                    "usage": {"input_tokens": 1200, "output_tokens": 300}}, "Read"))
        elif step in (5, 6):
            cmd = f"pytest -q tests/test_module_{i % 7}.py"
            out.append(envelope(i, "PreToolUse", {"tool_input": {"command": cmd}}, "Bash"))
            out.append(envelope(i, "PostToolUseFailure", {"tool_name": "Bash", "tool_input": {"command": cmd},
                                                           "error": "1 failed, api_key=sk-test-123 in output",
                                                           "duration_ms": 900}, "Bash"))
        elif step == 7:
            out.append(envelope(i, "PreCompact", {"context_ratio": 0.8 + (i % 19) / 100}))
        else:
            out.append(envelope(i, "Notification", {"message": f"working on step {i}"}))
        i += 1
    return out[:n]


def call(client, method, path, body=None):
    """The answer's bytes; anything but 200 ends the run."""
    status, raw = client.request_raw(method, path, body)
    if status != 200:
        raise RuntimeError(f"{method} {path}: {status} {raw[:200]!r}")
    return raw


def timed(client, path, n):
    for _ in range(5):
        call(client, "GET", path)
    times, size = [], 0
    for _ in range(n):
        t0 = time.perf_counter()
        size = len(call(client, "GET", path))
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9) - 1], times[0], size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--port", type=int, default=0, help="start port (default: a free one)")
    args = ap.parse_args()

    with running_server(port=args.port or None, prefix="tavri-bench-analysis-") as srv:
        client = Client(srv.bound_port, timeout=120)
        # Feed the session until both lists are at their bounds.
        sent, detail = 0, {}
        for _ in range(20):
            batch = workload(sent + 250)[sent:]
            call(client, "POST", "/api/v1/ingest/batch", {"agentClass": "claude-code", "events": batch})
            sent += len(batch)
            detail = json.loads(call(client, "GET", f"/api/v1/sessions/{SESSION}"))
            if sent >= 1000 and detail["pipeline"]["total_detections"] >= 100:
                break
        events = len(json.loads(call(client, "GET", f"/api/v1/sessions/{SESSION}/audit"))["events"])
        print(f"session        {events} events held ({sent} envelopes ingested), "
              f"{detail['pipeline']['total_detections']} detections, "
              f"{detail['pipeline']['total_observations']} observations")

        med, p90, best, size = timed(client, f"/api/v1/sessions/{SESSION}/analysis", args.requests)
        print(f"analysis       median {med:.2f} ms, p90 {p90:.2f} ms, min {best:.2f} ms "
              f"over {args.requests} requests; report {size / 1024:.0f} KiB")
        med, p90, best, size = timed(client, f"/api/v1/sessions/{SESSION}", args.requests)
        print(f"detail         median {med:.2f} ms, p90 {p90:.2f} ms, min {best:.2f} ms; body {size / 1024:.0f} KiB")
        print(f"\nrerun: {sys.executable} bench/bench_analysis.py --requests {args.requests}")


if __name__ == "__main__":
    main()
