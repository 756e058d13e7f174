"""Every view of the stored sessions is the same before and after a restart.

Sessions are built from the captured Claude Code hook inputs (through the
event, batch and native hook endpoints, so every kind of stored member is
set) and from every recorded scenario under tests/scenarios when that folder
exists. Each view is taken, the server is stopped and started again, and
each view is taken again; they must be identical apart from the members
docs/files.md lists as volatile (VOLATILE below)."""

import json
from pathlib import Path

from conftest import find_free_ports
from reliability import KeepAliveClient, wait_answering

ROOT = Path(__file__).resolve().parents[1]
FIXTURES = ROOT / "fixtures" / "claude-code-hooks.jsonl"
SCENARIOS = ROOT / "scenarios"

# (route, member path): values that are not part of the stored sessions.
VOLATILE = {
    # Proposals get a fresh id whenever they are listed.
    ("/api/v1/meta/edits", ("edits", "*", "id")),
    # When each hook type last reached this server process.
    ("/api/v1/ingest/status", ("hooks",)),
    ("/api/v1/ingest/status", ("hooksSince",)),
}


def hook_envelope(hook_input, agent_class="claude-code"):
    name = hook_input["hook_event_name"]
    flags = {"startsSession": True} if name == "SessionStart" else (
        {"stopsSession": True} if name in ("SessionEnd", "Stop") else {})
    return {"agentClass": agent_class, "sessionId": hook_input["session_id"], "agentId": "root",
            "hookName": name, "toolName": hook_input.get("tool_name", ""), "payload": hook_input, "flags": flags}


def jsonl(path):
    return [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l.strip()]


def scenario_inputs():
    """Hook inputs of every recorded scenario (any *.jsonl under
    tests/scenarios whose lines are hook inputs or envelopes)."""
    if not SCENARIOS.is_dir():
        return []
    out = []
    for path in sorted(SCENARIOS.rglob("*.jsonl")):
        for line in jsonl(path):
            if isinstance(line, dict) and ("hook_event_name" in line or "hookName" in line):
                out.append((path.stem, line))
    return out


def ingest(client):
    inputs = jsonl(FIXTURES)
    for hook_input in inputs:
        client.post_json("/api/v1/ingest/event", hook_envelope(hook_input))
    # The same inputs again under other ids, through the batch endpoint
    # (hook names are recorded) and the native hook route (remediation).
    batch = []
    for hook_input in inputs:
        h = dict(hook_input, session_id="batch-" + hook_input["session_id"])
        batch.append(hook_envelope(h))
    client.post_json("/api/v1/ingest/batch", {"agentClass": "claude-code", "events": batch})
    for hook_input in inputs:
        client.post_json("/api/v1/ingest/hook", dict(hook_input, session_id="hook-" + hook_input["session_id"]))
    client.post_json("/api/v1/ingest/transcript", {"sessionId": "batch-" + inputs[0]["session_id"],
                                                   "totalInputTokens": 1200, "totalOutputTokens": 340,
                                                   "totalCacheRead": 5, "totalCacheWrite": 6,
                                                   "models": ["claude-sonnet-4"]})
    for name, line in scenario_inputs():
        if "hookName" in line:
            client.post_json("/api/v1/ingest/event", line)
        else:
            client.post_json("/api/v1/ingest/event", hook_envelope(dict(line, session_id=f"sc-{name}-{line['session_id']}")))


def views(client):
    out = {}
    routes = ["/api/v1/sessions", "/api/v1/ingest/status", "/api/v1/agents/status", "/api/v1/analytics/overview",
              "/api/v1/analytics/tokens", "/api/v1/analytics/costs", "/api/v1/analytics/interventions",
              "/api/v1/analytics/health", "/api/v1/meta/weaknesses", "/api/v1/meta/edits",
              "/api/v1/harness/detectors/efficacy", "/api/v1/harness/strategies/efficacy"]
    ids = [s["id"] for s in client.get_json("/api/v1/sessions")["sessions"]]
    for sid in ids:
        for view in ("", "/analysis", "/audit", "/audit/report", "/audit/replay", "/audit/export"):
            routes.append(f"/api/v1/sessions/{sid}{view}")
    for route in routes:
        out[route] = client.get_json(route)
    return out, ids


def drop(value, path):
    if not path:
        return "<volatile>"
    head, rest = path[0], path[1:]
    if head == "*" and isinstance(value, list):
        return [drop(v, rest) for v in value]
    if isinstance(value, dict) and head in value:
        return dict(value, **{head: drop(value[head], rest)})
    return value


def comparable(route, body):
    for r, path in VOLATILE:
        if r == route:
            body = drop(body, path)
    return body


def differences(a, b, where=""):
    if type(a) is not type(b):
        return [f"{where}: {a!r:.80} != {b!r:.80}"]
    if isinstance(a, dict):
        out = []
        for k in sorted(set(a) | set(b)):
            out += differences(a.get(k, "<missing>"), b.get(k, "<missing>"), f"{where}.{k}")
        return out
    if isinstance(a, list):
        if len(a) != len(b):
            return [f"{where}: {len(a)} entries != {len(b)}"]
        out = []
        for i, (x, y) in enumerate(zip(a, b)):
            out += differences(x, y, f"{where}[{i}]")
        return out
    return [] if a == b else [f"{where}: {a!r:.80} != {b!r:.80}"]


def test_every_view_survives_a_restart(start_server, tmp_home):
    port = find_free_ports(1)
    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    ingest(client)
    before, ids = views(client)
    client.close()
    assert len(ids) >= 6
    assert srv.interrupt() == 0

    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    after, ids_after = views(client)
    client.close()
    assert ids_after == ids
    problems = []
    for route in before:
        problems += [f"{route} {d}" for d in differences(comparable(route, before[route]),
                                                          comparable(route, after[route]))]
    assert not problems, "\n".join(problems[:40])
    # The views hold what was ingested, not empty shells.
    detail = before[f"/api/v1/sessions/{ids[0]}"]
    assert detail["event_count"] > 0 and detail["pipeline"]["observations"]
