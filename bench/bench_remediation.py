"""Cost of a delivering hook answer against a silent one, in one run.

One server (temporary home). For every sample a fresh session gets the
hook calls of a file read four times (PreToolUse and PostToolUse three
times, then PreToolUse) and then the timed call: the fourth PostToolUse:Read,
whose detection run finds the loop. With the server in advise mode that answer carries the loop nudge
as additional context (and records it in the session); in observe mode the
very same call answers {}. Samples alternate between the two modes (the
mode is switched through PUT /api/v1/harness between samples, untimed), so
both see the same server state and the same noise.

    python bench/bench_remediation.py [--samples 300]

Prints the median and p90 of each, and the median difference in
microseconds.
"""

import argparse
import json
import time

from benchlib import Client, running_server, summary


# The loop finding is raised at the fourth consecutive identical call.
LOOP_CALLS = 4


def hook(session, name, tool=None, response=None):
    body = {"session_id": session, "hook_event_name": name, "cwd": "/tmp/p", "transcript_path": ""}
    if tool:
        body["tool_name"] = tool
        body["tool_input"] = {"file_path": "/tmp/p/NOTES.md"}
    if response is not None:
        body["tool_response"] = response
    return json.dumps(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=300)
    args = ap.parse_args()
    with running_server(remediation="advise", prefix="tavri-bench-remediation-") as srv:
        call = Client(srv.bound_port, timeout=30).ok
        times = {"advise": [], "observe": []}
        response = {"type": "text", "file": {"content": "milk"}}
        for i in range(2 * args.samples):
            mode = "advise" if i % 2 == 0 else "observe"
            call("PUT", "/api/v1/harness", json.dumps({"type": "remediation", "id": mode}))
            sid = f"bench-{i}"
            call("POST", "/api/v1/ingest/hook", hook(sid, "SessionStart"))
            for _ in range(LOOP_CALLS - 1):
                call("POST", "/api/v1/ingest/hook", hook(sid, "PreToolUse", "Read"))
                call("POST", "/api/v1/ingest/hook", hook(sid, "PostToolUse", "Read", response))
            call("POST", "/api/v1/ingest/hook", hook(sid, "PreToolUse", "Read"))
            body = hook(sid, "PostToolUse", "Read", response)
            t0 = time.perf_counter_ns()
            answer = call("POST", "/api/v1/ingest/hook", body)
            times[mode].append((time.perf_counter_ns() - t0) / 1000)
            delivered = "hookSpecificOutput" in answer
            assert delivered == (mode == "advise"), (mode, answer)

        print(f"PostToolUse of the {LOOP_CALLS}th identical Read of a fresh session over loopback HTTP (keep-alive), {args.samples} each")
        silent = summary("silent answer {} (observe)", times["observe"], "us", 44)
        loud = summary("delivering answer: loop nudge (advise)", times["advise"], "us", 44)
        print(f"extra cost of delivering: {loud - silent:+.1f} us (median against median)")
        print("rerun: python bench/bench_remediation.py [--samples N]")


if __name__ == "__main__":
    main()
