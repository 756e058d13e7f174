"""Session store benchmark: start-up with 10,000 stored sessions of 200
events each, two 30-second periodic saves of that store (the first after 1%
of the sessions changed, the second with nothing changed) under a stream of
health requests, and the save at shutdown.

Run after `bash scripts/install.sh` (which installs tavri_sdk):

    python bench/bench_store.py [--sessions 10000] [--events 200] [--changed 0.01]
                                [--before DIR] [--startup-only | --exit-only] [--repeat N]
    python bench/bench_store.py --journal-cost 20000 [--repeat 2]
    python bench/bench_store.py --journal-startup 100000

--before DIR also runs an earlier build, first, on the same files: DIR holds
its installed `tavri_sdk` package folder (copy it out of site-packages before
installing the new build), put first on PYTHONPATH for that run.
--startup-only stops each server once it answers (start-up figures only);
--exit-only changes --changed of the sessions right after start-up and
interrupts at once: the exit time with that many changed sessions (e.g.
--sessions 100000 --events 20 --changed 0.01 --exit-only).
--repeat N runs each build N times, alternating builds, so a passing load
spike on a shared machine shows as one outlier instead of skewing a side.
--journal-cost N posts N envelopes to a server with and without its
write-ahead journal (TAVRI_JOURNAL=off), alternating, and compares the
server's CPU time per envelope; --journal-startup N times a start with a
journal of N records to replay.

Everything happens in temporary home directories (HOME and USERPROFILE are
set for the server process), removed at the end; each run starts from a
fresh copy of the generated files. Takes about 2 minutes per build; it is a
measurement, not a test. Note the load average printed: on a shared machine
the figures move with it.

Figures printed per build:
  start-up       spawn of the server process until /api/v1/health answers,
                 and the server's memory (resident, and its peak) then
  save 1%        the first periodic save after ingesting one event into 1%
                 of the sessions: files written, bytes, first to last write
  save idle      the second periodic save, nothing changed since the first
  health stall   longest health round trip during each save window
  shutdown save  "Saving sessions before exit..." to "Shutdown complete."
  flush cost     (once) write+rename of a session-sized file with and without
                 fsync of the file and its folder, per file
"""

import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import struct
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib import NEW_PROCESS_GROUP, find_free_ports, send_interrupt  # noqa: E402


def make_events(n, sid):
    events = []
    base = 1_700_000_000
    for i in range(n):
        ts = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(base + i)) + ".250Z"
        if i % 2 == 0:
            events.append({"type": "tool_call_start", "agent_id": sid, "tool": "Read",
                           "args": {"file_path": f"/repo/src/file_{i % 37}.py"}, "timestamp": ts})
        else:
            events.append({"type": "tool_call_end", "agent_id": sid, "tool": "Read",
                           "result": {"content": "ok " * 10, "is_error": False, "duration_ms": 12,
                                      "token_count": 30}, "timestamp": ts})
    events.reverse()  # files list newest first
    return events


def generate(sessions_dir, count, events_per):
    os.makedirs(sessions_dir)
    template = make_events(events_per, "AGENT")
    text_events = json.dumps(template)
    for k in range(count):
        sid = f"bench-{k:05d}"
        doc = {"id": sid, "task": "benchmark task", "agent_type": "claude-code", "preset": "claude-code",
               "status": "running", "event_count": events_per, "total_input_tokens": 1000,
               "total_output_tokens": 500, "prompt_history": ["do the thing"], "events": "@EVENTS@"}
        text = json.dumps(doc).replace('"@EVENTS@"', text_events.replace("AGENT", sid))
        with open(os.path.join(sessions_dir, sid + ".json"), "w") as f:
            f.write(text)


class Output:
    def __init__(self, stream):
        self.lines = []  # (monotonic time, text)
        self.cv = threading.Condition()
        threading.Thread(target=self.pump, args=(stream,), daemon=True).start()

    def pump(self, stream):
        for line in stream:
            with self.cv:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cv.notify_all()

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, l in self.lines:
                    if pred(l):
                        return t, l
                if time.monotonic() > end:
                    raise TimeoutError(f"waited for output; got {[l for _, l in self.lines]}")
                self.cv.wait(0.2)


def hammer(port, stop, samples):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not stop.is_set():
        t0 = time.monotonic()
        conn.request("GET", "/api/v1/health")
        conn.getresponse().read()
        t1 = time.monotonic()
        samples.append((t0, t1 - t0))
        time.sleep(0.002)
    conn.close()


def mtimes_of(sessions_dir, names):
    return {n: os.stat(os.path.join(sessions_dir, n)).st_mtime for n in names}


def rss_kib(pid):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found


def cpu_secs(pid):
    """User plus system CPU time of the process so far: less dependent on
    the machine's load than the wall-clock figures."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post_event(port, token, sid, k):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = json.dumps({"sessionId": sid, "hookName": "UserPromptSubmit", "payload": {"prompt": f"change {k}"}})
    conn.request("POST", "/api/v1/ingest/event", body,
                 {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
    conn.getresponse().read()
    conn.close()


def watch_save(sessions_dir, names, base, due, stall_samples, mono_of_wall, settle=2.5, limit=150):
    """Waits for the save due at monotonic time `due` to finish: files whose
    mtime moved past `base` (name -> mtime before) and no further writes for
    `settle` seconds after the due time. Returns (new mtimes, written names,
    window start, window end) with the window in monotonic time."""
    end_by = time.monotonic() + limit
    while time.monotonic() < due:
        time.sleep(0.2)
    last_change, count = time.monotonic(), 0
    while time.monotonic() < end_by:
        now_m = mtimes_of(sessions_dir, names)
        written = [n for n in names if now_m[n] != base[n]]
        if len(written) != count:
            count, last_change = len(written), time.monotonic()
        elif time.monotonic() - last_change >= settle:
            break
        time.sleep(0.3)
    if written:
        w0 = min(now_m[n] for n in written) + mono_of_wall
        w1 = max(now_m[n] for n in written) + mono_of_wall
    else:
        w0, w1 = due, due
    return now_m, written, min(w0, due), max(w1, due + 1.0)


def longest(samples, w0, w1):
    during = [d for t0, d in samples if w0 - 0.05 <= t0 <= w1]
    return (max(during) * 1000 if during else float("nan")), len(during)


def run_build(label, pristine, args, extra_path):
    home = tempfile.mkdtemp(prefix="tavri-bench-")
    sessions_dir = os.path.join(home, ".tavri", "sessions")
    proc = None
    try:
        shutil.copytree(pristine, sessions_dir)
        names = sorted(n for n in os.listdir(sessions_dir) if n.endswith(".json"))
        sizes = {n: os.path.getsize(os.path.join(sessions_dir, n)) for n in names}
        port = find_free_ports(1)
        env = dict(os.environ, HOME=home, USERPROFILE=home)
        if extra_path:
            env["PYTHONPATH"] = extra_path + os.pathsep + env.get("PYTHONPATH", "")
        print(f"--- {label} (load average {os.getloadavg()[0]:.1f})")
        spawn = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, creationflags=NEW_PROCESS_GROUP)
        out = Output(proc.stdout)
        t_banner, banner = out.wait(lambda l: l.startswith("  http://"), 300)
        port = int(banner.rsplit(":", 1)[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/api/v1/health")
        conn.getresponse().read()
        conn.close()
        ready = time.monotonic()
        with open(os.path.join(home, ".tavri", "token"), encoding="ascii") as f:
            token = f.read().strip()  # the server's install token
        mem = rss_kib(proc.pid)
        cpu = cpu_secs(proc.pid)
        loaded = [l for _, l in out.lines if l.startswith("Loaded ")]
        print(f"start-up: {ready - spawn:.2f} s from spawn to first health answer "
              f"({loaded[0] if loaded else 'none loaded'}); memory {mem.get('VmRSS', 0) / 1024:.0f} MiB resident, "
              f"peak {mem.get('VmHWM', 0) / 1024:.0f} MiB; {cpu:.2f} s of CPU time")
        if args.startup_only:
            send_interrupt(proc)
            proc.wait(timeout=300)
            return
        if args.exit_only:
            # Sessions changed since the last save, then Ctrl+C at once.
            step = max(1, round(1 / args.changed)) if args.changed > 0 else 0
            changed = [f"bench-{k:05d}" for k in range(0, args.sessions, step)] if step else []
            client = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for k, sid in enumerate(changed):
                body = json.dumps({"sessionId": sid, "hookName": "UserPromptSubmit", "payload": {"prompt": f"c{k}"}})
                client.request("POST", "/api/v1/ingest/event", body, {"Content-Type": "application/json"})
                client.getresponse().read()
            client.close()
            t_int = time.monotonic()
            send_interrupt(proc)
            t_save, _ = out.wait(lambda l: l == "Saving sessions before exit...", 120)
            t_done, _ = out.wait(lambda l: l == "Shutdown complete.", 600)
            rc = proc.wait(timeout=600)
            t_end = time.monotonic()
            print(f"exit with {len(changed)} of {args.sessions} sessions changed: {t_end - t_int:.2f} s from Ctrl+C "
                  f"to the end of the process, the save {t_done - t_save:.2f} s (exit code {rc})")
            return

        # 1% of the sessions change before the first periodic save.
        step = max(1, round(1 / args.changed)) if args.changed > 0 else 0
        changed = [f"bench-{k:05d}" for k in range(0, args.sessions, step)] if step else []
        for k, sid in enumerate(changed):
            post_event(port, token, sid, k)

        stop = threading.Event()
        samples = []
        workers = [threading.Thread(target=hammer, args=(port, stop, samples)) for _ in range(2)]
        for w in workers:
            w.start()
        mono_of_wall = time.monotonic() - time.time()
        base = mtimes_of(sessions_dir, names)
        # The timer is armed just after the banner.
        first_due = t_banner + 30
        m1, written1, a0, a1 = watch_save(sessions_dir, names, base, first_due, samples, mono_of_wall)
        # The next tick after that save ended (a tick during a save is skipped).
        second_due = t_banner + 30 * (int((max(a1, time.monotonic()) - t_banner) // 30) + 1)
        m2, written2, b0, b1 = watch_save(sessions_dir, names, m1, second_due, samples, mono_of_wall)
        stop.set()
        for w in workers:
            w.join()
        for tag, written, w0, w1, m in (("save 1%", written1, a0, a1, m1), ("save idle", written2, b0, b1, m2)):
            secs = (max(m[n] for n in written) - min(m[n] for n in written)) if written else 0.0
            stall, n = longest(samples, w0, w1)
            mb = sum(os.path.getsize(os.path.join(sessions_dir, n)) for n in written) / 1e6
            print(f"{tag}: {len(written)} files ({mb:.1f} MB) written in {secs:.2f} s; "
                  f"longest health request during it {stall:.1f} ms ({n} requests)")
        print(f"health overall: longest {max(d for _, d in samples) * 1000:.1f} ms ({len(samples)} requests)")

        send_interrupt(proc)
        t_save, _ = out.wait(lambda l: l == "Saving sessions before exit...", 120)
        t_done, _ = out.wait(lambda l: l == "Shutdown complete.", 300)
        rc = proc.wait(timeout=300)
        print(f"shutdown save: {t_done - t_save:.2f} s (exit code {rc})")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)


def flush_cost(size, count=100):
    """Write+rename of `count` files of `size` bytes, with and without the
    fsync of the file and of its folder; seconds per file for each."""
    d = tempfile.mkdtemp(prefix="tavri-bench-flush-")
    data = b"x" * size
    try:
        figures = []
        for sync in (False, True):
            t = time.monotonic()
            for i in range(count):
                tmp, target = os.path.join(d, f".f{i}.tmp"), os.path.join(d, f"f{i}.json")
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.write(fd, data)
                if sync:
                    os.fsync(fd)
                os.close(fd)
                os.rename(tmp, target)
                if sync:
                    dfd = os.open(d, os.O_RDONLY)
                    os.fsync(dfd)
                    os.close(dfd)
            figures.append((time.monotonic() - t) / count)
        return figures
    finally:
        shutil.rmtree(d, ignore_errors=True)


def journal_record(seq, at_ms, sid, body):
    """One record of the server's write-ahead journal (docs/files.md)."""
    sid_b, body_b = sid.encode(), body.encode()
    payload = struct.pack("<QQBI", seq, at_ms, 1, len(sid_b)) + sid_b + body_b
    return struct.pack("<II", len(payload), zlib.crc32(payload)) + payload


def journal_startup(args):
    """Start-up of an empty store with a journal of N event records (100
    sessions), as a server killed after answering them leaves it."""
    home = tempfile.mkdtemp(prefix="tavri-bench-journal-")
    proc = None
    try:
        jdir = os.path.join(home, ".tavri", "journal")
        os.makedirs(jdir)
        with open(os.path.join(jdir, "0000000000000001.log"), "wb") as f:
            for i in range(args.journal_startup):
                sid = f"j-{i % 100:03d}"
                body = json.dumps({"sessionId": sid, "hookName": "PreToolUse", "toolName": "Read",
                                   "agentClass": "claude-code", "timestamp": 1_700_000_000_000 + i,
                                   "payload": {"tool_input": {"file_path": f"/repo/f{i % 37}.py"}}})
                f.write(journal_record(i + 1, 1_700_000_000_000 + i, sid, body))
        size = os.path.getsize(os.path.join(jdir, "0000000000000001.log"))
        port = find_free_ports(1)
        env = dict(os.environ, HOME=home, USERPROFILE=home)
        print(f"--- journal start-up ({args.journal_startup} records, {size / 1e6:.0f} MB; "
              f"load average {os.getloadavg()[0]:.1f})")
        spawn = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, creationflags=NEW_PROCESS_GROUP)
        out = Output(proc.stdout)
        out.wait(lambda l: l.startswith("  http://"), 600)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/api/v1/health")
        conn.getresponse().read()
        ready = time.monotonic()
        cpu = cpu_secs(proc.pid)
        replayed = [l for _, l in out.lines if l.startswith("Replayed ")]
        print(f"start-up: {ready - spawn:.2f} s from spawn to first health answer ({cpu:.2f} s CPU); "
              f"{replayed[0] if replayed else 'nothing replayed'}")
        send_interrupt(proc)
        proc.wait(timeout=600)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)


def post_many(port, count, tag, clients=2):
    def worker(c):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for i in range(c, count, clients):
            body = json.dumps({"sessionId": f"{tag}-{i % 50}", "hookName": "PreToolUse", "toolName": "Read",
                               "agentClass": "claude-code",
                               "payload": {"tool_input": {"file_path": f"/repo/src/file_{i % 37}.py"}}})
            conn.request("POST", "/api/v1/ingest/event", body, {"Content-Type": "application/json"})
            conn.getresponse().read()
        conn.close()
    threads = [threading.Thread(target=worker, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def journal_cost(args):
    """Server CPU time per envelope with and without the journal, the two
    alternating; the difference is what the journal costs."""
    per = {"on": [], "off": []}
    for round_ in range(args.repeat * 2):
        mode = "on" if round_ % 2 == 0 else "off"
        home = tempfile.mkdtemp(prefix="tavri-bench-jcost-")
        proc = None
        try:
            port = find_free_ports(1)
            env = dict(os.environ, HOME=home, USERPROFILE=home)
            if mode == "off":
                env["TAVRI_JOURNAL"] = "off"
            proc = subprocess.Popen([sys.executable, "-c", f"import tavri_sdk; tavri_sdk.serve({port})"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, creationflags=NEW_PROCESS_GROUP)
            out = Output(proc.stdout)
            out.wait(lambda l: l.startswith("  http://"), 120)
            post_many(port, 500, "warm")
            cpu0, t0 = cpu_secs(proc.pid), time.monotonic()
            post_many(port, args.journal_cost, "bench")
            cpu1, t1 = cpu_secs(proc.pid), time.monotonic()
            per[mode].append(((cpu1 - cpu0) / args.journal_cost * 1e6, (t1 - t0) / args.journal_cost * 1e6))
            send_interrupt(proc)
            proc.wait(timeout=300)
        finally:
            if proc and proc.poll() is None:
                proc.kill()
            shutil.rmtree(home, ignore_errors=True)
    for mode in ("on", "off"):
        runs = ", ".join(f"{c:.1f} µs CPU / {w:.1f} µs wall" for c, w in per[mode])
        print(f"journal {mode}: {runs} per envelope")
    on = sum(c for c, _ in per["on"]) / len(per["on"])
    off = sum(c for c, _ in per["off"]) / len(per["off"])
    print(f"journal cost: {on - off:+.1f} µs of server CPU per envelope ({on:.1f} with, {off:.1f} without; "
          f"{args.journal_cost} envelopes per run, load average {os.getloadavg()[0]:.1f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=10_000)
    ap.add_argument("--events", type=int, default=200)
    ap.add_argument("--changed", type=float, default=0.01, help="share of sessions changed before the first save")
    ap.add_argument("--before", help="folder holding an earlier build's tavri_sdk package, run first")
    ap.add_argument("--startup-only", action="store_true", help="measure start-up only, no saves")
    ap.add_argument("--repeat", type=int, default=1, help="runs per build, alternating builds")
    ap.add_argument("--exit-only", action="store_true",
                    help="change --changed of the sessions right after start-up, then Ctrl+C: the exit time")
    ap.add_argument("--journal-cost", type=int, metavar="N",
                    help="only: server CPU per envelope over N envelopes, with and without the journal")
    ap.add_argument("--journal-startup", type=int, metavar="N",
                    help="only: start-up with a journal of N records and no session files")
    args = ap.parse_args()
    if args.journal_cost:
        journal_cost(args)
        return
    if args.journal_startup:
        journal_startup(args)
        return

    root = tempfile.mkdtemp(prefix="tavri-bench-data-")
    pristine = os.path.join(root, "sessions")
    try:
        t = time.monotonic()
        generate(pristine, args.sessions, args.events)
        size = sum(os.path.getsize(os.path.join(pristine, n)) for n in os.listdir(pristine))
        print(f"generated {args.sessions} files x {args.events} events "
              f"({size / 1e6:.0f} MB) in {time.monotonic() - t:.1f} s")
        plain, synced = flush_cost(size // max(1, args.sessions))
        print(f"flush cost: {plain * 1000:.2f} ms per file without fsync, {synced * 1000:.2f} ms with fsync "
              f"of file and folder (session-sized files, this disk)")
        for _ in range(max(1, args.repeat)):
            if args.before:
                run_build(f"before ({args.before})", pristine, args, os.path.abspath(args.before))
            run_build("installed build", pristine, args, None)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
