"""Export overhead benchmark: ingest throughput with the OpenTelemetry
export on against the same server with it off, in one run.

Starts the real OpenTelemetry Collector of the export tests (built by
tests/collector/build.sh; without Go a plain loopback receiver that answers
200 stands in, and the output says so), starts the dashboard server in a
temporary home, and runs wrk flat out with the Claude Code session mix
(ingest_mix.lua) in alternating rounds: export off, on, on, off, off, on,
... (the order swaps every round), after one unmeasured warm-up round that
brings the sessions' lists to their steady size (early rounds are cheaper:
the detectors read fewer stored observations). The
export runs with its default settings (batches of 100 records, sent when
full and at least every 30 s, gzip, protobuf). It prints each round, the median envelopes/s with export off and on, their
ratio (the target is >= 0.9), what the exporter sent and dropped, and the
machine's load.

Rerun (after `bash scripts/install.sh`; wrk from Debian):

    python bench/bench_export.py [--rounds 3] [--seconds 10] [--threads 2] [--connections 16]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_ingest import run_wrk, write_mix  # noqa: E402
from benchlib import find_free_ports, running_server  # noqa: E402
from post_receiver import PostReceiver  # noqa: E402  (tests/python, on the path through benchlib)

COLLECTOR_CONFIG = open(os.path.join(REPO, "tests", "collector", "config.yaml.in")).read()


def put(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        answer = json.loads(r.read())
    if "error" in answer:
        raise RuntimeError(answer["error"])
    return answer


def get(base, path):
    with urllib.request.urlopen(base + path, timeout=30) as r:
        return json.loads(r.read())


def start_receiver(workdir):
    """(endpoint, description, stop function)."""
    build = subprocess.run(["bash", os.path.join(REPO, "tests", "collector", "build.sh")], capture_output=True,
                           text=True)
    port = find_free_ports(1)
    if build.returncode == 0:
        binary = build.stdout.strip().splitlines()[-1]
        config = os.path.join(workdir, "collector.yaml")
        with open(config, "w") as f:
            f.write(COLLECTOR_CONFIG.format(port=port, out=os.path.join(workdir, "received.jsonl")))
        proc = subprocess.Popen([binary, "--config", f"file:{config}"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/v1/traces", data=b"",
                                                              method="POST"), timeout=1)
                break
            except urllib.error.HTTPError:
                break  # it answers
            except OSError:
                time.sleep(0.2)

        def stop():
            proc.terminate()  # SIGTERM on POSIX, TerminateProcess on Windows
            proc.wait(timeout=30)
        return f"http://127.0.0.1:{port}", "OpenTelemetry Collector (tests/collector)", stop

    receiver = PostReceiver(lambda path, headers, body: (200, {}, b""), port)
    return receiver.url, "a loopback receiver answering 200 (no Go toolchain for the collector)", receiver.close


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3, help="rounds of each setting (alternating)")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")

    home = tempfile.mkdtemp(prefix="tavri-bench-export-")
    endpoint, receiver, stop_receiver = start_receiver(home)
    try:
        with running_server(home, env={"TAVRI_OTLP_ENDPOINT": "", "TAVRI_OTLP_HEADERS": ""}) as server:
            measure(args, server, endpoint, receiver)
    finally:
        stop_receiver()
        shutil.rmtree(home, ignore_errors=True)


def measure(args, server, endpoint, receiver):
    """Alternating rounds with export off and on against `server`."""
    port = server.bound_port
    os.environ["TAVRI_TOKEN"] = server.token  # read by the wrk script
    base = f"http://127.0.0.1:{port}"
    script = os.path.join(HERE, "ingest_mix.lua")
    os.environ["MIX_FILE"] = os.path.join(server.home, "mix.txt")  # read by the wrk script
    write_mix(os.environ["MIX_FILE"])
    results = {"off": [], "on": []}
    cpu = {"off": [], "on": []}
    load_before = os.getloadavg()
    run_wrk(base, args.threads, args.connections, args.seconds, script, pid=server.proc.pid)  # warm-up
    for r in range(args.rounds):
        for setting in (("off", "on") if r % 2 == 0 else ("on", "off")):
            put(base, "/api/v1/export/configs/opentelemetry", {"enabled": setting == "on", "endpoint": endpoint})
            rps, pct, _ = run_wrk(base, args.threads, args.connections, args.seconds, script, pid=server.proc.pid)
            results[setting].append(rps)
            cpu[setting].append(pct["cpu_us"])
            print(f"round {r + 1} export {setting:3}  {rps:9.0f} envelopes/s  "
                  f"(p50 {pct.get('50', 0):.2f} ms, p99 {pct.get('99', 0):.2f} ms, server CPU "
                  f"{pct['cpu_us']:.0f} us/envelope)", flush=True)
    # The last "on" round's records: wait for them to go out (turning
    # export off between rounds drops what waits, counted as dropped).
    put(base, "/api/v1/export/configs/opentelemetry", {"enabled": True, "endpoint": endpoint,
                                                       "flush_interval_secs": 1})
    deadline = time.monotonic() + 30
    status = get(base, "/api/v1/export/status")["opentelemetry"]
    while status["queued"] > 0 and time.monotonic() < deadline:
        time.sleep(0.5)
        status = get(base, "/api/v1/export/status")["opentelemetry"]
    off, on = statistics.median(results["off"]), statistics.median(results["on"])
    print()
    print(f"receiver          {receiver}")
    print(f"export off        {off:10.0f} envelopes/s (median of {args.rounds})")
    print(f"export on         {on:10.0f} envelopes/s (median of {args.rounds})")
    print(f"ratio             {on / off:10.2f}  (on / off; target >= 0.9)")
    cpu_off, cpu_on = statistics.median(cpu["off"]), statistics.median(cpu["on"])
    print(f"server CPU        {cpu_off:.0f} us/envelope off, {cpu_on:.0f} us/envelope on "
          f"(ratio {cpu_off / cpu_on:.2f}: the throughput a saturated core would keep)")
    print(f"exporter          sent {status['sent']} records in {status['requests']} requests, "
          f"dropped {status['dropped']}, last error {status['last_error']}")
    print(f"load average      {load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after "
          f"({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
