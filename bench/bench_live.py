"""Live-update benchmark: ingestion throughput of POST /api/v1/ingest/event
with no WebSocket subscriber, with 50 subscribers that read everything, and
with 50 subscribers that never read (their lag is counted, nothing queues).

Run after `bash scripts/install.sh` (which installs tavri_sdk):

    python bench/bench_live.py [--events 2000] [--subscribers 50]

The server runs in a child process with a temporary home directory (HOME
and USERPROFILE point there), removed at the end. It is a measurement, not
a test. Figures printed per case: events per second over one keep-alive
connection, and the server's resident memory afterwards.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from conftest import find_free_ports  # noqa: E402
from wsclient import Closed, WsClient  # noqa: E402


def envelope(session, hook, payload):
    return json.dumps({"agentClass": "claude-code", "sessionId": session, "agentId": "root", "hookName": hook,
                       "toolName": "", "payload": payload, "timestamp": 0,
                       "flags": {"startsSession": hook == "SessionStart"}})


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def ingest(port, session, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = time.perf_counter()
    for i in range(count):
        conn.request("POST", "/api/v1/ingest/event", envelope(session, "UserPromptSubmit", {"prompt": f"prompt {i}"}),
                     {"Content-Type": "application/json"})
        conn.getresponse().read()
    elapsed = time.perf_counter() - start
    conn.close()
    return count / elapsed


def drain(ws):
    try:
        while True:
            ws.recv_text()
    except (Closed, OSError):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=2000)
    ap.add_argument("--subscribers", type=int, default=50)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="tavri-bench-live-")
    port = find_free_ports(1)
    env = dict(os.environ, HOME=home, USERPROFILE=home)
    proc = subprocess.Popen([sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("  http://"):
                port = int(line.rsplit(":", 1)[1])
                break
        time.sleep(0.3)
        results = []
        for case in ("none", "reading", "stalled"):
            session = f"bench-{case}"
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("POST", "/api/v1/ingest/event", envelope(session, "SessionStart", {}))
            c.getresponse().read()
            c.close()
            clients, threads = [], []
            if case != "none":
                for _ in range(args.subscribers):
                    ws = WsClient(port, timeout=120, rcvbuf=4096 if case == "stalled" else None)
                    ws.send_json({"action": "subscribe", "session_id": session})
                    ws.recv_json()
                    clients.append(ws)
                    if case == "reading":
                        t = threading.Thread(target=drain, args=(ws,), daemon=True)
                        t.start()
                        threads.append(t)
            rate = ingest(port, session, args.events)
            results.append((case, rate, rss_mib(proc.pid)))
            for ws in clients:
                ws.close()
        print(f"ingestion of {args.events} events, {args.subscribers} WebSocket subscribers per case")
        for case, rate, rss in results:
            print(f"  subscribers {case:8s} {rate:8.0f} events/s   server RSS {rss:6.1f} MiB")
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
