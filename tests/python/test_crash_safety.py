"""The server killed with SIGKILL at random moments: while it ingests, just
after it started on a large saved store, and in the middle of the save it
makes when interrupted. After every kill each session file parses, a
restart loads them all, and no session saved before the kill is missing."""

import json
import os
import random
import threading
import time

from conftest import find_free_ports
from serverproc import kill_now, send_interrupt
from reliability import wait_answering, KeepAliveClient, list_counts, load_session_files, sessions_dir

SESSIONS = 200
EVENTS_EACH = 30
ROUNDS = 8


def batch_of(sid, n, start=0):
    events = []
    for j in range(start, start + n):
        if j % 3 == 0:
            events.append({"sessionId": sid, "hookName": "UserPromptSubmit", "payload": {"prompt": f"p{j} " * 20}})
        else:
            events.append({"sessionId": sid, "hookName": "PostToolUse", "toolName": "Bash",
                           "payload": {"tool_input": {"command": "echo " + "x" * 200},
                                       "tool_response": {"stdout": "y" * 300}}})
    return {"agentClass": "claude-code", "events": events}


def ingest_until(port, stop, rng, tag):
    """Posts into old and new sessions until `stop` is set or the server is
    gone (bounded in count)."""
    try:
        client = KeepAliveClient(port, timeout=10)
        for i in range(5000):
            if stop.is_set():
                break
            sid = f"sess-{rng.randrange(SESSIONS)}" if i % 2 else f"{tag}-new-{i}"
            client.request("POST", "/api/v1/ingest/batch", json.dumps(batch_of(sid, 5)))
    except OSError:
        pass  # the kill cut the connection


def check_files(home, must_have):
    saved = load_session_files(home)
    missing = must_have - set(saved)
    assert not missing, sorted(missing)[:5]
    return saved


def test_sigkill_during_ingestion_and_saves(start_server, tmp_home):
    rng = random.Random(16)
    port = find_free_ports(1)
    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    for i in range(SESSIONS):
        client.post_json("/api/v1/ingest/batch", batch_of(f"sess-{i}", EVENTS_EACH))
    client.close()
    assert srv.interrupt() == 0
    saved = check_files(tmp_home, {f"sess-{i}" for i in range(SESSIONS)})
    must_have = set(saved)
    # A loaded session counts the events its file holds.
    baseline = {sid: len(f[0]["events"]) for sid, f in saved.items()}

    kills = 0
    for round_ in range(ROUNDS):
        srv = start_server(port)
        wait_answering(srv)
        client = KeepAliveClient(srv.bound_port)
        live = list_counts(client)
        client.close()
        assert must_have <= set(live), sorted(must_have - set(live))[:5]
        for sid, n in baseline.items():
            assert live[sid][0] >= n, sid  # a kill never rolls back what a save wrote

        stop = threading.Event()
        feeder = threading.Thread(target=ingest_until, args=(srv.bound_port, stop, random.Random(round_), f"r{round_}"))
        feeder.start()
        time.sleep(rng.uniform(0.05, 1.0))
        if round_ % 2:
            # Interrupted, then killed while its final save of the large
            # store is running.
            send_interrupt(srv.proc)
            time.sleep(rng.uniform(0.0, 0.15))
        kill_now(srv.proc)
        srv.finish(30)
        kills += 1
        stop.set()
        feeder.join(30)
        saved = check_files(tmp_home, must_have)
        # Whatever reached the disk in full counts as saved from now on.
        must_have |= set(saved)
        for sid, [f] in ((k, v[:1]) for k, v in saved.items()):
            if sid in baseline:
                assert len(f["events"]) >= baseline[sid], sid
                baseline[sid] = len(f["events"])

    # A last clean start loads everything saved, and leaves no temporary files.
    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    live = list_counts(client)
    client.close()
    assert must_have <= set(live)
    assert all(p.suffix == ".json" for p in sessions_dir(tmp_home).iterdir())
    print(f"\nserver killed {kills} times; {len(must_have)} saved sessions all loaded after each restart")


# ---- the write-ahead journal: nothing answered is lost to a kill ----

KILL_ROUNDS = 20
FEEDERS = 3
SESSIONS_PER_ROUND = 120


def feed_markers(port, stop, round_, feeder, answered):
    """Posts PreToolUse envelopes, each with a unique marker, until `stop`
    or the server is gone; records the markers of the answered ones."""
    try:
        client = KeepAliveClient(port, timeout=10)
        for i in range(4000):
            if stop.is_set():
                break
            marker = f"m-{round_}-{feeder}-{i}"
            sid = f"k{round_}-{(feeder * 1000 + i) % SESSIONS_PER_ROUND}"
            body = {"sessionId": sid, "hookName": "PreToolUse", "toolName": "Bash", "agentClass": "claude-code",
                    "payload": {"tool_input": {"command": marker}}}
            status, _ = client.request("POST", "/api/v1/ingest/event", json.dumps(body))
            if status == 200:
                answered.append((sid, marker))
    except OSError:
        pass  # the kill cut the connection


def markers_stored(client, sids):
    """marker -> how many times it is stored, over the given sessions."""
    seen = {}
    for sid in sids:
        audit = client.get_json(f"/api/v1/sessions/{sid}/audit")
        for e in audit["events"]:
            if e.get("type") == "tool_call_start":
                m = e["args"].get("command")
                seen[m] = seen.get(m, 0) + 1
    return seen


def temp_files(home):
    return [p for p in sessions_dir(home).iterdir() if p.name.endswith(".tmp")] if sessions_dir(home).exists() else []


def test_sigkill_loses_no_answered_envelope(start_server, tmp_home):
    """Twenty kills at random moments under concurrent ingestion, half of
    them during the exit save: after each restart every answered envelope
    is stored exactly once, and some kills did interrupt a save."""
    rng = random.Random(28)
    port = find_free_ports(1)
    answered_all = {}  # round -> [(sid, marker)]
    interrupted_saves = 0
    for round_ in range(KILL_ROUNDS):
        srv = start_server(port)
        wait_answering(srv)
        stop = threading.Event()
        answered = []
        feeders = [threading.Thread(target=feed_markers, args=(srv.bound_port, stop, round_, f, answered))
                   for f in range(FEEDERS)]
        for t in feeders:
            t.start()
        time.sleep(rng.uniform(0.3, 1.2))
        if round_ % 2:
            # Killed while its exit save is writing this round's sessions.
            send_interrupt(srv.proc)
            srv.wait_for(lambda ls: "Saving sessions before exit..." in ls, 10)
            time.sleep(rng.uniform(0.0, 0.03))
        kill_now(srv.proc)
        srv.finish(30)
        stop.set()
        for t in feeders:
            t.join(30)
        if temp_files(tmp_home):
            interrupted_saves += 1
        answered_all[round_] = answered

        srv = start_server(port)
        wait_answering(srv)
        client = KeepAliveClient(srv.bound_port)
        sids = sorted({sid for sid, _ in answered})
        seen = markers_stored(client, sids)
        missing = [m for _, m in answered if seen.get(m, 0) == 0]
        twice = [m for m, n in seen.items() if n > 1]
        assert not missing, (round_, len(missing), missing[:5])
        assert not twice, (round_, twice[:5])
        client.close()
        assert srv.interrupt() == 0

    # Nothing of an earlier round went missing or came back twice later.
    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    for round_, answered in answered_all.items():
        seen = markers_stored(client, sorted({sid for sid, _ in answered}))
        assert all(seen.get(m) == 1 for _, m in answered), round_
    client.close()
    total = sum(len(a) for a in answered_all.values())
    print(f"\n{KILL_ROUNDS} kills, {total} answered envelopes all stored once; "
          f"{interrupted_saves} kills interrupted a save")
    assert interrupted_saves > 0


OTLP = os.path.join(os.path.dirname(__file__), "..", "fixtures", "otlp")


def telemetry_views(client, sid):
    detail = client.get_json(f"/api/v1/sessions/{sid}")
    analysis = client.get_json(f"/api/v1/sessions/{sid}/analysis")
    return detail["telemetry"], analysis["api_requests"], detail["tokens"]


def test_sigkill_keeps_answered_telemetry_once(start_server, tmp_home):
    """The agent's own telemetry (OTLP logs and metrics, both encodings)
    answered 200 and then a SIGKILL before any save: after the restart the
    session holds those records, each once; after a clean stop and another
    start, still once."""
    port = find_free_ports(1)
    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    posts = [("/v1/logs", "session-json-logs.json", "application/json"),
             ("/v1/metrics", "session-json-metrics.json", "application/json"),
             ("/v1/logs", "session-logs.pb", "application/x-protobuf"),
             ("/v1/metrics", "session-metrics.pb", "application/x-protobuf")]
    for path, name, kind in posts:
        with open(os.path.join(OTLP, name), "rb") as f:
            status, _ = client.request("POST", path, f.read(), {"Content-Type": kind})
        assert status == 200, (path, name)
    sids = sorted(s["id"] for s in client.get_json("/api/v1/sessions")["sessions"])
    assert len(sids) == 2
    live = {sid: telemetry_views(client, sid) for sid in sids}
    assert all(t["api_requests"] == 3 and t["cost_usd"] > 0 for t, _, _ in live.values())
    client.close()
    kill_now(srv.proc)
    srv.finish(30)

    for clean_stop in (True, False):
        srv = start_server(port)
        wait_answering(srv)
        client = KeepAliveClient(srv.bound_port)
        assert sorted(s["id"] for s in client.get_json("/api/v1/sessions")["sessions"]) == sids
        assert {sid: telemetry_views(client, sid) for sid in sids} == live
        client.close()
        if clean_stop:
            assert srv.interrupt() == 0
