"""Transcript reader benchmark: how long the answer to a Stop hook takes with
and without reading the session's transcript file on the way.

Run after `bash scripts/install.sh` (which installs tavri_sdk):

    python bench/bench_transcript.py [--requests 40] [--big-mib 10]

The server runs in a child process with HOME and USERPROFILE set to a
temporary directory (removed at the end); transcripts are written under its
.claude/projects folder, records shaped like the fixture
tests/fixtures/claude-code-transcript.jsonl. Every request is a Stop
envelope flagged stopsSession (so the pipeline cycle and the completion
rules run as for a real Stop), posted on one keep-alive connection.

Figures printed (median / p90 / min over --requests Stop answers):
  no transcript      the payload names no transcript_path (the baseline)
  nothing new        the transcript (the 150 KB fixture) was read already:
                     only the path checks, an open and a stat
  one turn appended  before each Stop one turn (an assistant record per
                     content block, tool results, bookkeeping; about 12 KB)
                     is appended to a transcript already read
  first read         a fresh session whose transcript of --big-mib MiB of
                     such turns is seen for the first time (one request per
                     session, over --first-reads sessions): the answer does
                     not wait for the read, which a background worker does;
                     "until all counted" is the time until the session
                     shows every message (polled every 5 ms)
"""

import argparse
import json
import shutil
import sys
import time
from pathlib import Path

import benchlib
from benchlib import Client, running_server

FIXTURE = Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "claude-code-transcript.jsonl"


class StopClient(Client):
    def stop(self, sid, transcript=None):
        """Posts a Stop envelope; returns the time to its answer in ms."""
        payload = {"session_id": sid, "hook_event_name": "Stop", "cwd": "/"}
        if transcript is not None:
            payload["transcript_path"] = str(transcript)
        t0 = time.perf_counter()
        self.post("/api/v1/ingest/event", {"sessionId": sid, "hookName": "Stop", "agentId": "root",
                                           "agentClass": "claude-code", "payload": payload,
                                           "flags": {"stopsSession": True}})
        return (time.perf_counter() - t0) * 1000


def turn(n):
    """One turn of a session as the CLI records it: a few assistant records
    (one per content block, the same message id), a tool result and
    bookkeeping records."""
    msg = f"msg_bench_{n}"
    usage = {"input_tokens": 1200, "output_tokens": 42, "cache_read_input_tokens": 30000,
             "cache_creation_input_tokens": 500}
    lines = []
    for block in range(3):
        lines.append({"type": "assistant", "uuid": f"a-{n}-{block}", "sessionId": "bench",
                      "message": {"id": msg, "model": "claude-sonnet-4-5", "role": "assistant",
                                  "content": [{"type": "text", "text": "Reading the module. " * 40}],
                                  "usage": usage}})
    lines.append({"type": "user", "uuid": f"u-{n}", "message": {"role": "user", "content": [
        {"type": "tool_result", "content": "def f():\n    return 1\n" * 150}]}})
    lines.append({"type": "attachment", "uuid": f"t-{n}", "attachment": {"kind": "todo", "items": []}})
    return "".join(json.dumps(x) + "\n" for x in lines)


def summary(name, times):
    benchlib.summary(name, times, width=19, what="Stop answers")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--requests", type=int, default=40)
    ap.add_argument("--big-mib", type=int, default=10)
    ap.add_argument("--first-reads", type=int, default=5)
    ap.add_argument("--port", type=int, default=0, help="start port (default: a free one)")
    args = ap.parse_args()

    with running_server(port=args.port or None, prefix="tavri-bench-transcript-") as srv:
        project = Path(srv.home) / ".claude" / "projects" / "-bench"
        project.mkdir(parents=True)
        c = StopClient(srv.bound_port, timeout=120)
        for _ in range(5):  # warm-up
            c.stop("warm-up")

        summary("no transcript", [c.stop("plain") for _ in range(args.requests)])

        fixture = project / "fixture.jsonl"
        shutil.copyfile(FIXTURE, fixture)
        c.stop("fixture", fixture)  # first read
        summary("nothing new", [c.stop("fixture", fixture) for _ in range(args.requests)])

        growing = project / "growing.jsonl"
        shutil.copyfile(FIXTURE, growing)
        c.stop("growing", growing)
        times = []
        for n in range(args.requests):
            with growing.open("a") as f:
                f.write(turn(n))
            times.append(c.stop("growing", growing))
        summary("one turn appended", times)
        tokens = c.get("/api/v1/sessions/growing")["tokens"]
        assert tokens["input_tokens"] == 3600 + 1200 * args.requests, tokens

        one = turn(0)
        turns = max(args.big_mib * (1 << 20) // len(one), 1)
        times, done = [], []
        for k in range(args.first_reads):
            big = project / f"big-{k}.jsonl"
            with big.open("w") as f:
                for n in range(turns):
                    f.write(turn(n))
            # Let the 10 MiB just written settle (a real transcript grows
            # turn by turn; the kernel's write-back would blur the figure).
            time.sleep(0.5)
            t0 = time.perf_counter()
            times.append(c.stop(f"big-{k}", big))
            # The backlog is read in the background: wait for it to land
            # before the next session, so the figures do not overlap.
            while c.get(f"/api/v1/sessions/big-{k}")["transcript"]["messages_counted"] < turns:
                time.sleep(0.005)
            done.append((time.perf_counter() - t0) * 1000)
        size = big.stat().st_size / (1 << 20)
        summary(f"first read {size:.0f} MiB", times)
        summary("  until all counted", done)
        print(f"  ({turns} turns of {len(one) / 1024:.1f} KiB, {turns} messages counted per session)")
        print(f"\nrerun: {sys.executable} bench/bench_transcript.py --requests {args.requests} "
              f"--big-mib {args.big_mib}")


if __name__ == "__main__":
    main()
