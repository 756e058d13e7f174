"""Live-update benchmark: ingestion throughput of POST /api/v1/ingest/event
with no WebSocket subscriber, with subscribers that read everything, with
subscribers that never read (small receive buffers), and with 500 clients
that subscribe to the ingested session and never read (ordinary buffers:
the kernel would hold megabytes for each).

Run after `bash scripts/install.sh` (which installs tavri_sdk):

    python bench/bench_live.py [--events 4000] [--subscribers 16] [--idle 500] [--repeat 3]

To compare with an earlier build, install it elsewhere (`pip install
--target DIR .` from its source) and run the script again with
PYTHONPATH=DIR.

The server runs in a child process with a temporary home directory (HOME
and USERPROFILE point there), removed at the end. It is a measurement, not
a test. The cases run in turn, --repeat times. Figures printed per case
(medians over the repeats): how many subscribers the server took, events
per second over one keep-alive connection (whole run, and the slowest
window of 500 events), the ratio to the case without subscribers, and the
server's resident memory afterwards.
"""

import argparse
import http.client
import json
import os
import threading
import time

from benchlib import Closed, WsClient, rss_kib, running_server  # requests to the server carry its install token


def envelope(session, hook, payload):
    return json.dumps({"agentClass": "claude-code", "sessionId": session, "agentId": "root", "hookName": hook,
                       "toolName": "", "payload": payload, "timestamp": 0,
                       "flags": {"startsSession": hook == "SessionStart"}})


def ingest(port, session, count, window=500):
    """Overall events/s and the slowest window of `window` events."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = last = time.perf_counter()
    slowest = float("inf")
    for i in range(count):
        conn.request("POST", "/api/v1/ingest/event", envelope(session, "UserPromptSubmit", {"prompt": f"prompt {i}"}),
                     {"Content-Type": "application/json"})
        conn.getresponse().read()
        if (i + 1) % window == 0:
            now = time.perf_counter()
            slowest = min(slowest, window / (now - last))
            last = now
    elapsed = time.perf_counter() - start
    conn.close()
    return count / elapsed, slowest


def subscribe(port, session, rcvbuf):
    """A subscribed client, or None when the server refused it."""
    try:
        ws = WsClient(port, timeout=120, rcvbuf=rcvbuf)
    except ConnectionError:
        return None  # 503: too many live connections
    ws.send_json({"action": "subscribe", "session_id": session})
    if ws.recv_json().get("event") != "subscribed":
        ws.close()
        return None
    return ws


def drain(ws):
    try:
        while True:
            ws.recv_text()
    except (Closed, OSError):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=4000)
    ap.add_argument("--subscribers", type=int, default=16)
    ap.add_argument("--idle", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    with running_server(prefix="tavri-bench-live-") as server:
        port, proc = server.bound_port, server.proc
        cases = [("none", 0, None), ("reading", args.subscribers, None), ("stalled", args.subscribers, 4096),
                 ("idle", args.idle, None)]
        runs = {case: [] for case, _, _ in cases}
        for rep in range(args.repeat):
            for case, wanted, rcvbuf in cases:
                session = f"bench-{case}-{rep}"
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("POST", "/api/v1/ingest/event", envelope(session, "SessionStart", {}))
                c.getresponse().read()
                c.close()
                clients = []
                for _ in range(wanted):
                    ws = subscribe(port, session, rcvbuf)
                    if ws is None:
                        continue
                    clients.append(ws)
                    if case == "reading":
                        threading.Thread(target=drain, args=(ws,), daemon=True).start()
                rate, slowest = ingest(port, session, args.events)
                runs[case].append((len(clients), rate, slowest, rss_kib(proc.pid) / 1024))
                for ws in clients:
                    ws.close()
                time.sleep(1)  # the server lets go of the closed clients
        median = lambda xs: sorted(xs)[len(xs) // 2]
        base = median([r[1] for r in runs["none"]])
        print(f"ingestion of {args.events} events per case, medians of {args.repeat} runs "
              f"(load average at the end: {os.getloadavg()[0]:.2f})")
        for case, wanted, _ in cases:
            took, rate, slowest, rss = (median([r[i] for r in runs[case]]) for i in range(4))
            print(f"  {case:8s} {took:3d} of {wanted:3d} subscribed  {rate:7.0f} events/s (x{rate / base:.2f}), "
                  f"slowest 500: {slowest:7.0f}/s   server RSS {rss:6.1f} MiB")


if __name__ == "__main__":
    main()
