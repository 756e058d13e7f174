"""What screening a tool's output costs a hook answer.

Every hook input is screened before anything is kept: its text (up to
256 KiB) is scanned for credentials and, for tools that bring data in, for
prompt injection; the tool's output is kept as a 4 KiB excerpt. This times
the PostToolUse call of a Bash command whose stdout is 100 bytes (the
baseline), 4 KiB, 64 KiB, 256 KiB and 1 MiB of ordinary program output, and
the same with an AWS key pair at its end, over the native hook route
(loopback HTTP, keep-alive; remediation observe, so every answer is {}).
Sizes alternate within one run so all share the same noise; each sample is
a fresh session's first call.

    python bench/bench_screening.py [--samples 60]

Prints the median and p90 per size and the median's ratio to the baseline.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from serverproc import Client, ServerProcess, find_free_ports  # noqa: E402

LINE = "2026-12-13 01:15:36 INFO worker[3] processed batch 1842 in 12.5 ms (ok=128, retried=0)\n"
KEY = "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\nAWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
SIZES = [("100 B (baseline)", 100), ("4 KiB", 4 << 10), ("64 KiB", 64 << 10), ("256 KiB", 256 << 10),
         ("1 MiB", 1 << 20)]


def output(size, secret):
    text = (LINE * (size // len(LINE) + 1))[:size]
    return text[: max(0, size - len(KEY))] + KEY if secret else text


def hook(session, name, stdout=None):
    body = {"session_id": session, "hook_event_name": name, "tool_name": "Bash", "cwd": "/tmp/p",
            "tool_input": {"command": "./run-batch"}, "tool_use_id": "toolu_1", "transcript_path": ""}
    if stdout is not None:
        body["tool_response"] = {"stdout": stdout, "stderr": "", "interrupted": False}
    return json.dumps(body)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--samples", type=int, default=60)
    args = ap.parse_args()
    home = Path(tempfile.mkdtemp(prefix="tavri-bench-screening-")) / "home"
    home.mkdir()
    server = ServerProcess(find_free_ports(1), home, hooks="none", remediation="observe")
    try:
        c = Client(server.wait_ready())
        bodies = {(label, secret): output(size, secret) for label, size in SIZES for secret in (False, True)}
        times = {key: [] for key in bodies}
        n = 0
        for _ in range(args.samples):
            for key, stdout in bodies.items():
                n += 1
                sid = f"screen-{n}"
                c.post("/api/v1/ingest/hook", hook(sid, "PreToolUse"))
                body = hook(sid, "PostToolUse", stdout)
                t0 = time.perf_counter_ns()
                c.post("/api/v1/ingest/hook", body)
                times[key].append((time.perf_counter_ns() - t0) / 1000)
        base = statistics.median(times[(SIZES[0][0], False)])
        print(f"PostToolUse of a Bash call by stdout size, native hook route, {args.samples} samples each")
        print(f"{'stdout':<18}{'':<14}{'median':>12}{'p90':>12}{'x baseline':>12}")
        for label, _ in SIZES:
            for secret in (False, True):
                s = sorted(times[(label, secret)])
                med = statistics.median(s)
                p90 = s[int(0.9 * (len(s) - 1))]
                kind = "with a key" if secret else "clean"
                print(f"{label:<18}{kind:<14}{med:>9.0f} us{p90:>9.0f} us{med / base:>11.2f}x")
        c.close()
    finally:
        if server.proc.poll() is None:
            server.interrupt()
        server.kill()
    print(f"load average {', '.join(f'{x:.2f}' for x in os.getloadavg())}. "
          "Rerun: python bench/bench_screening.py [--samples N]")


if __name__ == "__main__":
    main()
