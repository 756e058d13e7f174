"""Many agents at once: 32 keep-alive clients post 1,000 envelopes each,
half into sessions they share and half into their own, through the event
and the batch endpoint, while other clients keep reading the session views.
Afterwards every counter is exact, live and after a save and a load."""

import json
import threading
import time
from collections import Counter, defaultdict

from conftest import find_free_ports
from reliability import wait_answering, KeepAliveClient, list_counts, load_session_files

CLIENTS = 32
ENVELOPES = 1000
BATCH = 25
SHARED = 4
TOOLS = ["Bash", "Read", "Edit"]


def plan(client):
    """The envelopes of one client, in order: tool results, prompts and
    tool starts spread over a shared and an own session."""
    out = []
    for j in range(ENVELOPES):
        sid = f"shared-{(client + j) % SHARED}" if j % 2 else f"own-{client}"
        kind = j % 5
        env = {"agentClass": "claude-code", "sessionId": sid, "agentId": f"agent-{client}",
               "timestamp": 1_700_000_000_000 + j}
        if kind in (0, 1):
            tool = TOOLS[(client + j) % len(TOOLS)]
            env.update(hookName="PostToolUse", toolName=tool,
                       payload={"session_id": sid, "tool_name": tool, "tool_input": {"command": "ls"},
                                "tool_response": {"stdout": "ok"}})
        elif kind == 2:
            env.update(hookName="UserPromptSubmit", payload={"session_id": sid, "prompt": f"prompt {client}/{j}"})
        else:
            tool = TOOLS[j % len(TOOLS)]
            env.update(hookName="PreToolUse", toolName=tool,
                       payload={"session_id": sid, "tool_name": tool, "tool_input": {"file_path": "/x"}})
        out.append(env)
    return out


def expected_counts():
    events, prompts = Counter(), Counter()
    tools = defaultdict(Counter)
    for c in range(CLIENTS):
        for env in plan(c):
            sid = env["sessionId"]
            events[sid] += 1
            if env["hookName"] == "PostToolUse":
                tools[sid][env["toolName"]] += 1
            elif env["hookName"] == "UserPromptSubmit":
                prompts[sid] += 1
    return events, tools, prompts


def test_concurrent_clients_lose_nothing(start_server, tmp_home):
    srv = start_server(find_free_ports(1))
    wait_answering(srv)
    port = srv.bound_port
    errors, done = [], threading.Event()
    sent = Counter()
    reads = Counter()

    def writer(c):
        client = KeepAliveClient(port)
        try:
            envs = plan(c)
            if c % 2 == 0:  # one request per envelope
                for env in envs:
                    answer = client.post_json("/api/v1/ingest/event", env)
                    assert answer["ingested"] is True
            else:  # batches
                for i in range(0, len(envs), BATCH):
                    chunk = envs[i:i + BATCH]
                    answer = client.post_json("/api/v1/ingest/batch", {"agentClass": "claude-code", "events": chunk})
                    assert answer["eventsIngested"] == len(chunk) == answer["eventsReceived"]
            sent[c] = client.requests
        except Exception as e:  # reported below, with the client number
            errors.append((c, repr(e)))
        finally:
            client.close()

    def reader(r):
        client = KeepAliveClient(port)
        deadline = time.monotonic() + 600
        try:
            i = 0
            while not done.is_set() and time.monotonic() < deadline and i < 100_000:
                sid = f"shared-{i % SHARED}" if i % 2 else f"own-{(i * 7 + r) % CLIENTS}"
                listing = client.get_json("/api/v1/sessions")
                assert listing["total"] == len(listing["sessions"])
                for path in (f"/api/v1/sessions/{sid}", f"/api/v1/sessions/{sid}/analysis"):
                    status, data = client.request("GET", path)
                    assert status in (200, 404), (path, status, data[:200])  # 404 before its first envelope
                    json.loads(data)
                i += 1
                done.wait(0.05)  # readers keep pace with a dashboard, not a load test
            reads[r] = client.requests
        except Exception as e:
            errors.append((f"reader {r}", repr(e)))
        finally:
            client.close()

    writers = [threading.Thread(target=writer, args=(c,)) for c in range(CLIENTS)]
    readers = [threading.Thread(target=reader, args=(r,)) for r in range(3)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join(timeout=900)
    done.set()
    for t in readers:
        t.join(timeout=60)
    assert not errors, errors[:5]
    assert len(sent) == CLIENTS
    print(f"\n{CLIENTS} clients x {ENVELOPES} envelopes: {sum(sent.values())} writes, {sum(reads.values())} reads")

    events, tools, prompts = expected_counts()
    client = KeepAliveClient(port)
    live = list_counts(client)
    assert set(live) == set(events)
    for sid, n in events.items():
        assert live[sid][0] == n, sid
        assert live[sid][1] == sum(tools[sid].values()), sid
    client.close()

    assert srv.interrupt() == 0
    saved = load_session_files(tmp_home)
    assert set(saved) == set(events)
    for sid, [f] in saved.items():
        assert f["event_count"] == events[sid], sid
        assert f["tool_counts"] == dict(tools[sid]), sid
        assert f["user_prompt_count"] == prompts[sid], sid
        assert f["tool_errors"] in ({}, {t: 0 for t in tools[sid]}), sid

    again = start_server(find_free_ports(1))
    wait_answering(again)
    client = KeepAliveClient(again.bound_port)
    reloaded = list_counts(client)
    client.close()
    # A loaded session shows what it showed before the restart: every event
    # received and its tool calls; its file holds the newest 1,000 events.
    assert set(reloaded) == set(events)
    for sid, n in events.items():
        assert reloaded[sid][:2] == (n, sum(tools[sid].values())), sid
        assert len(saved[sid][0]["events"]) == min(n, 1000), sid
