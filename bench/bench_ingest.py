"""Ingestion benchmark: hook envelopes per second against the health floor.

Starts the dashboard server in a temporary home directory, then runs wrk
three times against it on keep-alive connections:

  1. GET /api/v1/health                  the server's floor (requests/s)
  2. POST /api/v1/ingest/event           a Claude Code session mix over 100
                                          sessions (ingest_mix.lua), flat out
  3. the same mix at about 2,000 envelopes/s (each connection waits a fixed
     delay after every answer), for the latency percentiles

and prints envelopes/s, p50/p99 at the fixed rate, the health figure and
the ratio. It is a measurement, not a test; about a minute.

Rerun (after `bash scripts/install.sh`; wrk from Debian):

    python bench/bench_ingest.py [--threads 2] [--connections 16] [--seconds 10]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

from benchlib import running_server

HERE = os.path.dirname(os.path.abspath(__file__))


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def cpu_seconds(pid):
    """User + system CPU time the process has used so far (Linux)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_wrk(url, threads, connections, seconds, script=None, env=None, pid=None):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    if script:
        cmd += ["--", str(threads)]
    cpu0 = cpu_seconds(pid) if pid else 0.0
    out = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **(env or {})), check=True)
    cpu = cpu_seconds(pid) - cpu0 if pid else 0.0
    text = out.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    pct = {}
    for p, v, u in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M):
        pct[p] = to_ms(v, u)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if errors or out.stderr.strip():
        print(text, out.stderr, file=sys.stderr)
    total = int(re.search(r"(\d+) requests in", text).group(1))
    pct["cpu_us"] = cpu / max(total, 1) * 1e6  # server CPU per request
    return rps, pct, text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rate", type=int, default=2000, help="target envelopes/s of the latency run")
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")

    with running_server(prefix="tavri-bench-ingest-") as server:
        port = server.bound_port
        base = f"http://127.0.0.1:{port}"
        script = os.path.join(HERE, "ingest_mix.lua")
        os.environ["TAVRI_TOKEN"] = server.token  # read by the wrk script

        pid = server.proc.pid
        health, hp, _ = run_wrk(base + "/api/v1/health", args.threads, args.connections, args.seconds, pid=pid)
        ingest, ip, _ = run_wrk(base, args.threads, args.connections, args.seconds, script, pid=pid)

        # Fixed rate: each of C connections waits D ms after each answer, so
        # the rate is about C * 1000 / (D + latency).
        delay_ms = 10
        conns = max(args.threads, round(args.rate * delay_ms / 1000))
        fixed, fp, _ = run_wrk(base, args.threads, conns, args.seconds, script, {"RATE_DELAY_MS": str(delay_ms)},
                               pid=pid)

        print(f"health floor      {health:10.0f} requests/s   (wrk -t{args.threads} -c{args.connections})")
        print(f"ingest flat out   {ingest:10.0f} envelopes/s  (p50 {ip.get('50', 0):.2f} ms, p99 {ip.get('99', 0):.2f} ms)")
        print(f"ratio             {ingest / health:10.2f}  (ingest / health; target >= 0.5)")
        # Throughput depends on whatever else the machine runs; the server's
        # own CPU time per request does much less.
        print(f"server CPU        health {hp['cpu_us']:.0f} us/request, ingest {ip['cpu_us']:.0f} us/envelope "
              f"(ratio {hp['cpu_us'] / ip['cpu_us']:.2f}); load average {os.getloadavg()[0]:.1f}")
        print(f"fixed rate        {fixed:10.0f} envelopes/s  ({conns} connections, {delay_ms} ms pause after each answer)")
        print(f"  latency         p50 {fp.get('50', 0):.2f} ms   p99 {fp.get('99', 0):.2f} ms   (target p99 < 5 ms)")


if __name__ == "__main__":
    main()
