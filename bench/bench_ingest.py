"""Ingestion benchmark: hook envelopes per second against two baselines.

Starts the dashboard server in a temporary home directory and, in the same
run, a Python standard-library peer that only stores the envelopes (parses
each body and appends it to its session's file). Measures:

  0. a hook answer in http mode at idle: sequential POSTs of a recorded
     PostToolUse input to /api/v1/ingest/hook on one keep-alive connection
  1. GET /api/v1/health                  the server's floor (requests/s)
  2. POST /api/v1/ingest/event           the session mix over 100 sessions,
                                          flat out, with the server's CPU time
                                          per envelope (perf stat task-clock
                                          when perf is there, /proc otherwise)
  3. the same mix at about 2,000 envelopes/s (each connection waits a fixed
     delay after every answer), for the latency percentiles
  4. the same mix, flat out, against the store-only peer
  5. instructions per envelope and per health request, counted by valgrind's
     callgrind in a second server that is fed the mix sequentially (10
     sessions, two lives to warm up, then two lives counted): unlike time,
     the count does not move with the machine's load (skipped without
     valgrind, or with --no-instructions)

The mix is one Claude Code session's life as the real CLI sends it: the
recorded hook inputs of tests/scenarios/clean-long-session followed by the
prompt-to-stop part of clean-fix-failing-test, wrapped in envelopes as
observe_hook.mjs wraps them. Recorded file reads are grown to about 2 KB
(the recorded content repeated) and the test runs' stdout to about 1 KB (the
recorded failing test's output repeated), so tool_response objects carry
stdout/stderr and file contents of a realistic size.

It is a measurement, not a test; about a minute and a half. Rerun (after
`bash scripts/install.sh`; wrk and perf from Debian):

    python bench/bench_ingest.py [--threads 2] [--connections 16] [--seconds 8]
                                 [--perf-record FILE]   # perf record -g of the server's ingest run
                                 [--no-instructions]    # skip the callgrind count (about a minute)
                                 [--callgrind-out FILE] # keep its profile (callgrind_annotate --inclusive=yes FILE)
"""

import argparse
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCENARIOS = os.path.join(ROOT, "tests", "scenarios")
SID, TS = "\x01", "\x02"  # placeholders in the mix file (see ingest_mix.lua)

sys.path.insert(0, HERE)
from benchlib import NEW_PROCESS_GROUP, send_interrupt  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, timeout=30, path="/api/v1/health/readiness"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            time.sleep(0.1)
    raise TimeoutError("server did not come up")


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def cpu_seconds(pid):
    """User + system CPU time the process has used so far (Linux)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_token(home):
    """The install token the server keeps in `home`/.tavri/token."""
    with open(os.path.join(home, ".tavri", "token"), encoding="ascii") as f:
        return f.read().strip()


# ---------------------------------------------------------------- the mix

def hooks(name):
    with open(os.path.join(SCENARIOS, name, "hooks.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def grown(text, size):
    """`text` repeated (whole lines) until it is at least `size` characters."""
    if not text:
        return text
    out = text if text.endswith("\n") else text + "\n"
    while len(out) < size:
        out += text if text.endswith("\n") else text + "\n"
    return out


def session_life():
    """The hook inputs of one session, tool results grown to realistic size."""
    long_session = hooks("clean-long-session")
    failing = hooks("clean-fix-failing-test")
    test_output = next(h["error"] for h in failing if h["hook_event_name"] == "PostToolUseFailure")
    first = [h for h in failing if h["hook_event_name"] not in ("SessionStart", "SessionEnd")]
    life = long_session[:-1] + first + long_session[-1:]
    for h in life:
        response = h.get("tool_response")
        if h["hook_event_name"] != "PostToolUse" or not isinstance(response, dict):
            continue
        if h["tool_name"] == "Read":
            content = grown(response["file"]["content"], 2048)
            response["file"].update(content=content, numLines=content.count("\n") + 1,
                                    totalLines=content.count("\n") + 1)
        elif h["tool_name"] == "Bash" and "test" in h["tool_input"].get("command", ""):
            response["stdout"] = grown(test_output.split("\n", 1)[1], 1024)
    return life


def envelope_line(hook):
    """One request body with the session id and timestamp left as placeholders."""
    recorded_sid = hook["session_id"]
    name = hook["hook_event_name"]
    flags = ({"startsSession": True, "clearsNotification": True} if name == "SessionStart"
             else {"stopsSession": True} if name in ("SessionEnd", "Stop") else {})
    env = {"agentClass": "claude-code", "sessionId": recorded_sid, "agentId": hook.get("agent_id") or "root",
           "hookName": name, "toolName": hook.get("tool_name", ""), "payload": hook,
           "cwd": hook["cwd"], "timestamp": 1765500000000, "flags": flags}
    text = json.dumps(env, ensure_ascii=False, separators=(",", ":"))
    return text.replace(recorded_sid, SID).replace('"timestamp":1765500000000', '"timestamp":' + TS)


def write_mix(path):
    life = session_life()
    with open(path, "w", encoding="utf-8") as f:
        for h in life:
            f.write(envelope_line(h) + "\n")
    sizes = [len(envelope_line(h).encode()) for h in life]
    return len(life), sum(sizes) / len(sizes), max(sizes)


# ---------------------------------------------------------------- store-only peer

def run_peer(port, folder):
    """Answers every POST after storing its JSON body in the session's file."""
    lock = threading.Lock()
    files = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out as two writes

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.answer(b'{"status":"ok"}')

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            envelope = json.loads(body)
            sid = re.sub(r"[^A-Za-z0-9_-]", "_", str(envelope.get("sessionId", "")))[:80] or "none"
            line = json.dumps(envelope, separators=(",", ":")) + "\n"
            with lock:
                f = files.get(sid)
                if f is None:
                    f = files[sid] = open(os.path.join(folder, sid + ".jsonl"), "a", encoding="utf-8")
                f.write(line)
                f.flush()
            self.answer(b'{"ok":true}')

        def answer(self, data):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    http.server.ThreadingHTTPServer.daemon_threads = True
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


# ---------------------------------------------------------------- measuring

def run_wrk(url, threads, connections, seconds, script=None, env=None, pid=None, perf=None):
    """wrk's requests/s, latency percentiles (ms) and output; with `pid` also
    the server's CPU time per request (pct["cpu_us"]); `perf` is a perf
    command (without -p) run on the server meanwhile."""
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    if script:
        cmd += ["--", str(threads)]
    watcher = None
    if pid and perf:
        watcher = subprocess.Popen(perf + ["-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
    cpu0 = cpu_seconds(pid) if pid else 0.0
    out = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **(env or {})), check=True)
    cpu = cpu_seconds(pid) - cpu0 if pid else 0.0
    if watcher:
        send_interrupt(watcher)  # perf writes its figures on Ctrl+C
        watcher.wait(timeout=120)
    text = out.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    pct = {}
    for p, v, u in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M):
        pct[p] = to_ms(v, u)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if errors or out.stderr.strip():
        print(text, out.stderr[:2000], file=sys.stderr)
    pct["requests"] = int(re.search(r"(\d+) requests in", text).group(1))
    pct["cpu_us"] = cpu / max(pct["requests"], 1) * 1e6  # server CPU per request
    return rps, pct, text


def perf_task_clock_ms(path):
    """Milliseconds of task-clock in a `perf stat -x,` output file, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.split(",")
                if len(parts) > 2 and parts[2].startswith("task-clock") and parts[0].replace(".", "").isdigit():
                    return float(parts[0])
    except OSError:
        pass
    return None


def hook_answer_ms(port, token, calls):
    hook = next(h for h in hooks("clean-long-session") if h["hook_event_name"] == "PostToolUse")
    hook = dict(hook, session_id="bench-idle-hook")
    body = json.dumps(hook)
    headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    samples = []
    for _ in range(calls):
        t = time.perf_counter()
        conn.request("POST", "/api/v1/ingest/hook", body, headers)
        r = conn.getresponse()
        r.read()
        samples.append((time.perf_counter() - t) * 1000)
        if r.status != 200:
            raise RuntimeError(f"hook answer {r.status}")
    conn.close()
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.9)]


def mix_bodies(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def callgrind_total(pid, out_prefix, keep=None):
    """Dumps the callgrind counters of `pid` and returns the instructions
    counted since the last zeroing; `keep`: a path to copy the dump to."""
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
    dumps = [p for p in os.listdir(os.path.dirname(out_prefix)) if p.startswith(os.path.basename(out_prefix) + ".")]
    newest = max(dumps, key=lambda p: os.path.getmtime(os.path.join(os.path.dirname(out_prefix), p)))
    if keep:
        shutil.copyfile(os.path.join(os.path.dirname(out_prefix), newest), keep)
    with open(os.path.join(os.path.dirname(out_prefix), newest), encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + newest)


def instruction_counts(home, mix, sessions=10, warm_lives=2, counted_lives=2, health_calls=500, keep=None):
    """(instructions per envelope, per health request) of a server run
    under callgrind, fed over one keep-alive connection."""
    port = free_port()
    out = os.path.join(home, "callgrind.out")
    env = dict(os.environ, HOME=os.path.join(home, "cg"), USERPROFILE=os.path.join(home, "cg"))
    os.makedirs(env["HOME"])
    server = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p",
                               sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              creationflags=NEW_PROCESS_GROUP)
    bodies = mix_bodies(mix)
    try:
        wait_ready(port, timeout=300)
        headers = {"Content-Type": "application/json", "Authorization": "Bearer " + server_token(env["HOME"])}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        ts = [1765500000000]

        def post_lives(lives):
            n = 0
            for _ in range(lives):
                for body in bodies:
                    for s in range(sessions):
                        ts[0] += 1
                        conn.request("POST", "/api/v1/ingest/event",
                                     body.replace(SID, f"cg-{s:04d}").replace(TS, str(ts[0])), headers)
                        r = conn.getresponse()
                        r.read()
                        if r.status != 200:
                            raise RuntimeError(f"ingest answered {r.status}")
                        n += 1
            return n

        def health(n):
            for _ in range(n):
                conn.request("GET", "/api/v1/health")
                r = conn.getresponse()
                r.read()

        post_lives(warm_lives)
        health(50)
        subprocess.run(["callgrind_control", "-z", str(server.pid)], check=True, capture_output=True)
        health(health_calls)
        per_health = callgrind_total(server.pid, out + f".{server.pid}") / health_calls
        subprocess.run(["callgrind_control", "-z", str(server.pid)], check=True, capture_output=True)
        n = post_lives(counted_lives)
        per_envelope = callgrind_total(server.pid, out + f".{server.pid}", keep) / n
        conn.close()
        return per_envelope, per_health
    finally:
        send_interrupt(server)
        try:
            server.wait(timeout=120)
        except subprocess.TimeoutExpired:
            server.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--rate", type=int, default=2000, help="target envelopes/s of the latency run")
    ap.add_argument("--hook-calls", type=int, default=300)
    ap.add_argument("--perf-record", help="write `perf record -g` of the server's flat-out ingest run here")
    ap.add_argument("--callgrind-out", help="keep the callgrind profile of the counted ingest (callgrind_annotate)")
    ap.add_argument("--no-instructions", action="store_true", help="skip the callgrind instruction count")
    ap.add_argument("--peer", nargs=2, metavar=("PORT", "DIR"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer:
        return run_peer(int(args.peer[0]), args.peer[1])
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")

    home = tempfile.mkdtemp(prefix="tavri-bench-ingest-")
    mix = os.path.join(home, "mix.txt")
    steps, mean_size, max_size = write_mix(mix)
    peer_dir = os.path.join(home, "peer")
    os.makedirs(peer_dir)
    port, peer_port = free_port(), free_port()
    env = dict(os.environ, HOME=home, USERPROFILE=home)
    for name in ("CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL"):
        env.pop(name, None)
    server = subprocess.Popen([sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, creationflags=NEW_PROCESS_GROUP)
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--peer", str(peer_port), peer_dir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, creationflags=NEW_PROCESS_GROUP)
    perf_ok = shutil.which("perf") is not None
    try:
        wait_ready(port)
        wait_ready(peer_port, path="/")
        base = f"http://127.0.0.1:{port}"
        script = os.path.join(HERE, "ingest_mix.lua")
        token = server_token(home)
        os.environ.update(TAVRI_TOKEN=token, MIX_FILE=mix)  # read by the wrk script
        load_before = os.getloadavg()[0]

        hook_p50, hook_p90 = hook_answer_ms(port, token, args.hook_calls)

        pid = server.pid
        t, c, d = args.threads, args.connections, args.seconds
        health, hp, _ = run_wrk(base + "/api/v1/health", t, c, d, pid=pid)
        stat_file = os.path.join(home, "perf-stat.csv")
        perf = None
        if args.perf_record and perf_ok:
            perf = ["perf", "record", "-g", "-q", "-o", args.perf_record]
        elif perf_ok:
            perf = ["perf", "stat", "-x,", "-e", "task-clock", "-o", stat_file]
        ingest, ip, _ = run_wrk(base, t, c, d, script, pid=pid, perf=perf)
        task_ms = perf_task_clock_ms(stat_file) if perf and perf[1] == "stat" else None

        # Fixed rate: each of C connections waits D ms after each answer, so
        # the rate is about C * 1000 / (D + latency).
        delay_ms = 10
        conns = max(args.threads, round(args.rate * delay_ms / 1000))
        fixed, fp, _ = run_wrk(base, t, conns, d, script, {"RATE_DELAY_MS": str(delay_ms)}, pid=pid)

        stored, sp, _ = run_wrk(f"http://127.0.0.1:{peer_port}", t, c, d, script)
        load_after = os.getloadavg()[0]
        counts = None
        if not args.no_instructions and shutil.which("valgrind") and shutil.which("callgrind_control"):
            counts = instruction_counts(home, mix, keep=args.callgrind_out)

        print(f"mix: {steps} envelopes per session life, mean {mean_size:.0f} bytes, largest {max_size} bytes; "
              f"100 sessions; wrk -t{args.threads} -c{args.connections} -d{args.seconds}s")
        print(f"hook answer (idle) p50 {hook_p50:.3f} ms  p90 {hook_p90:.3f} ms   (POST /api/v1/ingest/hook; target p50 < 0.3 ms)")
        print(f"health floor      {health:10.0f} requests/s")
        print(f"store-only peer   {stored:10.0f} envelopes/s  (Python standard library, parses and appends)")
        print(f"ingest flat out   {ingest:10.0f} envelopes/s  (p50 {ip.get('50', 0):.2f} ms, p99 {ip.get('99', 0):.2f} ms)")
        print(f"  ingest / health {ingest / health:10.2f}   (target >= 0.5)")
        print(f"  ingest / peer   {ingest / stored:10.2f}   (target >= 5)")
        cpu_line = f"server CPU        health {hp['cpu_us']:.0f} us/request, ingest {ip['cpu_us']:.0f} us/envelope (/proc)"
        if task_ms is not None:
            cpu_line += f", {task_ms * 1000 / ip['requests']:.0f} us/envelope (perf stat task-clock)"
        print(cpu_line + "   (target <= 40 us)")
        if counts:
            print(f"instructions      health {counts[1] / 1000:.0f} k/request, ingest {counts[0] / 1000:.0f} k/envelope "
                  f"({counts[0] / counts[1]:.1f}x health; callgrind, 10 sessions fed one after the other)")
        print(f"fixed rate        {fixed:10.0f} envelopes/s  ({conns} connections, {delay_ms} ms pause after each answer)")
        print(f"  latency         p50 {fp.get('50', 0):.2f} ms   p99 {fp.get('99', 0):.2f} ms   (target p99 < 5 ms)")
        print(f"load average      {load_before:.2f} before, {load_after:.2f} after ({os.cpu_count()} cores)")
        print("rerun: python bench/bench_ingest.py")
    finally:
        for proc in (server, peer):
            send_interrupt(proc)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
