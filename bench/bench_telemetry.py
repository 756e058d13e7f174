"""Telemetry benchmark: OTLP log records per second against the health floor.

Starts the dashboard server in a temporary home directory, then runs wrk
twice against it on keep-alive connections, in the same run:

  1. GET /api/v1/health      the server's floor (requests/s)
  2. POST /v1/logs           protobuf export requests as Claude Code sends
                             them: 20 records each (api_request,
                             tool_decision, tool_result, user_prompt), over
                             100 sessions; every request carries new record
                             times (otlp_mix.lua), so nothing is a duplicate

and prints log records/s, export requests/s, the health figure, the ratio
of records/s to health requests/s, the server's CPU time per request and
the machine's load. A measurement, not a test; about half a minute.

Rerun (after `bash scripts/install.sh`; wrk from Debian):

    python bench/bench_telemetry.py [--threads 2] [--connections 16] [--seconds 10]
"""

import argparse
import os
import shutil
import struct
import sys
import tempfile

from bench_ingest import run_wrk
from benchlib import running_server
from otlp_wire import field as ld, varint  # tests/python, on the path through benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
SESSIONS = 100
RECORDS = 20  # per export request
BASE_NS = 1_797_119_368_000_000_000


def attr(key, value):
    if isinstance(value, str):
        any_value = ld(1, value.encode())
    elif isinstance(value, float):
        any_value = varint(4 << 3 | 1) + struct.pack("<d", value)
    else:
        any_value = varint(3 << 3) + varint(value)
    return ld(6, ld(1, key.encode()) + ld(2, any_value))


def record(session, seq, name, extra):
    """A LogRecord; returns (bytes, offset of its 8 time bytes)."""
    head = varint(1 << 3 | 1)
    time = struct.pack("<Q", BASE_NS + seq)
    body = ld(5, ld(1, f"claude_code.{name}".encode()))
    attrs = [("session.id", session), ("event.name", name), ("event.sequence", seq),
             ("prompt.id", "7e0b4a52-1111-4b3c-9d55-0f1e2d3c4b5a"), *extra]
    rest = body + b"".join(attr(k, v) for k, v in attrs)
    return head + time + rest, len(head)


def export_body(i):
    """One export request of RECORDS records for session bench-<i % SESSIONS>;
    returns the body and the offsets of the records' time values in it."""
    session = f"bench-{i % SESSIONS:03d}"
    kinds = [
        ("api_request", [("model", "claude-sonnet-4-5"), ("input_tokens", 1200), ("output_tokens", 42),
                         ("cache_read_tokens", 0), ("cache_creation_tokens", 0), ("cost_usd", 0.00564),
                         ("duration_ms", 93), ("ttft_ms", 82)]),
        ("tool_decision", [("decision", "accept"), ("source", "config"), ("tool_name", "Read"),
                           ("tool_use_id", f"toolu_{i:05d}")]),
        ("tool_result", [("tool_name", "Read"), ("tool_use_id", f"toolu_{i:05d}"), ("success", "true"),
                         ("duration_ms", "5")]),
        ("user_prompt", [("prompt_length", "36"), ("prompt", "<REDACTED>")]),
    ]
    records, offsets = [], []
    for n in range(RECORDS):
        name, extra = kinds[n % len(kinds)]
        rec, off = record(session, i * RECORDS + n, name, extra)
        records.append((rec, off))
    # ScopeLogs {log_records = 2}, in ResourceLogs {scope_logs = 2}, in the
    # request {resource_logs = 1}: length prefixes only, so a record's bytes
    # keep their order and the time offsets just shift.
    scope = b"".join(ld(2, rec) for rec, _ in records)
    body = ld(1, ld(2, scope))
    shift = len(body) - len(scope)
    pos, offsets = 0, []
    for n, (rec, off) in enumerate(records):
        wrapped = ld(2, rec)
        offsets.append(shift + pos + len(wrapped) - len(rec) + off)
        pos += len(wrapped)
        assert body[offsets[-1]:offsets[-1] + 8] == struct.pack("<Q", BASE_NS + i * RECORDS + n)
    return body, offsets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")

    home = tempfile.mkdtemp(prefix="tavri-bench-telemetry-")
    bodies = os.path.join(home, "bodies")
    os.makedirs(bodies)
    with open(os.path.join(bodies, "index.txt"), "w") as index:
        for i in range(SESSIONS):
            body, offsets = export_body(i)
            path = os.path.join(bodies, f"{i}.pb")
            with open(path, "wb") as f:
                f.write(body)
            index.write(" ".join([path, *(str(o) for o in offsets)]) + "\n")

    try:
        with running_server(home) as server:
            measure(args, server, bodies)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure(args, server, bodies):
    """The health floor, then the OTLP exports, against `server`."""
    port = server.bound_port
    base = f"http://127.0.0.1:{port}"
    pid = server.proc.pid
    health, hp, _ = run_wrk(base + "/api/v1/health", args.threads, args.connections, args.seconds, pid=pid)
    exports, ep, _ = run_wrk(base, args.threads, args.connections, args.seconds,
                             os.path.join(HERE, "otlp_mix.lua"),
                             {"OTLP_INDEX": os.path.join(bodies, "index.txt"), "TAVRI_TOKEN": server.token},
                             pid=pid)
    records = exports * RECORDS
    load = os.getloadavg()
    print(f"health floor      {health:10.0f} requests/s   (wrk -t{args.threads} -c{args.connections})")
    print(f"OTLP exports      {exports:10.0f} requests/s   ({RECORDS} log records each; "
          f"p50 {ep.get('50', 0):.2f} ms, p99 {ep.get('99', 0):.2f} ms)")
    print(f"log records       {records:10.0f} records/s")
    print(f"ratio             {records / health:10.2f}  (log records/s / health requests/s)")
    print(f"                  {exports / health:10.2f}  (export requests/s / health requests/s)")
    print(f"server CPU        health {hp['cpu_us']:.0f} us/request, export {ep['cpu_us']:.0f} us/request "
          f"({ep['cpu_us'] / RECORDS:.1f} us/record)")
    print(f"load average      {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
