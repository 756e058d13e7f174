"""The server killed with SIGKILL at random moments: while it ingests, just
after it started on a large saved store, and in the middle of the save it
makes when interrupted. After every kill each session file parses, a
restart loads them all, and no session saved before the kill is missing."""

import json
import os
import random
import signal
import threading
import time

from conftest import find_free_ports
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
            srv.proc.send_signal(signal.SIGINT)
            time.sleep(rng.uniform(0.0, 0.15))
        os.kill(srv.proc.pid, signal.SIGKILL)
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
