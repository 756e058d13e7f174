"""Property-based fuzzing of the three ingest endpoints over keep-alive
connections: generated envelopes with every member of a wrong type, odd
ids, extreme numbers, huge and deeply nested payloads, invalid UTF-8 and
random bytes. The server must answer every JSON body 200 (400 when it names
no session or a session id out of bounds) and every other body 4xx, stay up, and save sessions that load back with the same counts.

The CI profile is derandomized and bounded (same inputs every run). For a
longer hunt:
    TAVRI_FUZZ_PROFILE=long TAVRI_FUZZ_EXAMPLES=20000 pytest tests/python/test_fuzz_ingest.py
(the "long" profile draws fresh random inputs each run).
"""

import json
import os

from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import find_free_ports
from reliability import wait_answering, KeepAliveClient, MAX_JSON_DEPTH, list_counts, load_session_files, server_takes_as_json, names_no_session, \
    refuses_session_id

BODIES_PER_EXAMPLE = 20
CI_EXAMPLES = 520  # x 20 bodies: > 10,000 requests

settings.register_profile("ci", derandomize=True, database=None, deadline=None, max_examples=CI_EXAMPLES,
                          suppress_health_check=list(HealthCheck), print_blob=True)
settings.register_profile("long", derandomize=False, database=None, deadline=None,
                          max_examples=int(os.environ.get("TAVRI_FUZZ_EXAMPLES", "5000")),
                          suppress_health_check=list(HealthCheck), print_blob=True)
PROFILE = os.environ.get("TAVRI_FUZZ_PROFILE", "ci")

HOOKS = ["SessionStart", "SessionEnd", "Stop", "StopFailure", "UserPromptSubmit", "PreToolUse", "PostToolUse",
         "PostToolUseFailure", "Notification", "PreCompact", "SubagentStart", "SubagentStop", "unknown", ""]
TOOLS = ["Bash", "Read", "Write", "Edit", "Grep", "PowerShell", "WebFetch", "Task", "", "mcp__x__y"]
ODD_IDS = ["", ".", "..", "../x", "../../etc/passwd", "a/b", "a\\b", "/abs", "CON", "nul", "x" * 300,
           "sp ace", "%2e%2e", "id\u0000nul", "\u00e9\u4e2d\U0001F600", "..\\..\\w", "s.json", "s.json.tmp",
           "-rf", "$(id)", "`id`", "unknown", "shared"]
EXTREME_NUMBERS = [0, -1, 1, 2**31, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, -2**63 - 1,
                   10**30, -10**30, 1e308, -1e308, 5e-324, 0.5, -0.0, 1.7976931348623157e308]

scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-2**70, max_value=2**70),
    st.sampled_from(EXTREME_NUMBERS),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=40),
)
json_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=5),
                            st.dictionaries(st.text(max_size=10).filter(lambda s: not any(
                                0xD800 <= ord(c) <= 0xDFFF for c in s)), inner, max_size=5)),
    max_leaves=12,
)


def either(good):
    """A member of the right type, or any JSON value at all."""
    return st.one_of(good, good, json_values)


ids = either(st.one_of(st.sampled_from(ODD_IDS), st.text(max_size=20).filter(
    lambda s: not any(0xD800 <= ord(c) <= 0xDFFF for c in s))))
payload_members = st.fixed_dictionaries({}, optional={
    "prompt": either(st.text(max_size=60).filter(lambda s: not any(0xD800 <= ord(c) <= 0xDFFF for c in s))),
    "message": either(st.text(max_size=30)),
    "tool_name": either(st.sampled_from(TOOLS)),
    "tool_input": either(st.fixed_dictionaries({}, optional={"command": either(st.text(max_size=30)),
                                                             "file_path": either(st.sampled_from(ODD_IDS))})),
    "tool_response": json_values,
    "duration_ms": either(st.sampled_from(EXTREME_NUMBERS)),
    "usage": either(st.fixed_dictionaries({}, optional={"input_tokens": either(st.sampled_from(EXTREME_NUMBERS)),
                                                        "output_tokens": either(st.sampled_from(EXTREME_NUMBERS))})),
    "session_id": ids,
    "model": either(st.text(max_size=20)),
    "error": json_values,
    "reason": json_values,
    "trigger": json_values,
    "context_window": json_values,
})
envelopes = st.fixed_dictionaries({}, optional={
    "agentClass": either(st.sampled_from(["claude-code", "Claude", "cursor", "LangGraph", "", "x" * 100])),
    "sessionId": ids,
    "agentId": ids,
    "hookName": either(st.sampled_from(HOOKS)),
    "toolName": either(st.sampled_from(TOOLS)),
    "payload": either(payload_members),
    "timestamp": either(st.sampled_from(EXTREME_NUMBERS)),
    "flags": either(st.fixed_dictionaries({}, optional={"startsSession": json_values,
                                                        "stopsSession": either(st.booleans())})),
    "extra": json_values,
})
batches = st.fixed_dictionaries({}, optional={
    "agentClass": either(st.sampled_from(["claude-code", "crewai", ""])),
    "events": either(st.lists(st.one_of(envelopes, envelopes, json_values), max_size=6)),
})
transcripts = st.fixed_dictionaries({}, optional={
    "sessionId": ids,
    "totalInputTokens": either(st.sampled_from(EXTREME_NUMBERS)),
    "totalOutputTokens": either(st.sampled_from(EXTREME_NUMBERS)),
    "totalCacheRead": either(st.sampled_from(EXTREME_NUMBERS)),
    "totalCacheWrite": either(st.sampled_from(EXTREME_NUMBERS)),
    "models": either(st.lists(json_values, max_size=3)),
})


def nested(depth, leaf):
    """A JSON text nested `depth` levels deep, alternating arrays and objects."""
    text = json.dumps(leaf)
    for i in range(depth):
        text = f"[{text}]" if i % 2 else f'{{"payload":{text}}}'
    return text.encode()


def corrupt_utf8(body, at):
    i = at % (len(body) + 1)
    return body[:i] + b"\xff\xc3(\xed\xa0\x80" + body[i:]


structured = st.one_of(envelopes, envelopes, batches, transcripts, json_values)
raw_bodies = st.one_of(
    # a generated value as text (may also be valid JSON: judged below)
    structured.map(lambda v: json.dumps(v).encode()),
    st.binary(max_size=200),
    st.tuples(structured, st.integers(0, 10**6)).map(lambda t: corrupt_utf8(json.dumps(t[0]).encode(), t[1])),
    st.tuples(structured, st.integers(1, 50)).map(lambda t: json.dumps(t[0]).encode()[:-t[1]] or b"{"),
    structured.map(lambda v: json.dumps(v).encode() + b" trailing"),
    st.sampled_from([b"", b" ", b"NaN", b"Infinity", b"[1e400]", b'{"a":-1e999}', b'"\\ud800"', b"\xef\xbb\xbf{}",
                     b"nul", b"{\"sessionId\":\"a\x00b\"}", b"1" * 5000, b"[" * 300, b"{" * 100]),
    st.tuples(st.integers(MAX_JSON_DEPTH - 3, MAX_JSON_DEPTH + 3), scalars).map(lambda t: nested(*t)),
    # huge members (a few hundred kB)
    st.tuples(st.sampled_from(ODD_IDS), st.integers(1, 400_000)).map(lambda t: json.dumps({
        "sessionId": t[0], "hookName": "UserPromptSubmit", "payload": {"prompt": "p" * t[1]}}).encode()),
    st.integers(1, 2000).map(lambda n: json.dumps({"sessionId": "wide", "hookName": "PostToolUse",
                                                   "toolName": "Bash",
                                                   "payload": {f"k{i}": i for i in range(n)}}).encode()),
)
ENDPOINTS = ["/api/v1/ingest/event", "/api/v1/ingest/batch", "/api/v1/ingest/transcript"]
requests_ = st.tuples(st.sampled_from(ENDPOINTS), raw_bodies)


def test_fuzzed_ingest_requests(start_server, tmp_home):
    port = find_free_ports(1)
    srv = start_server(port)
    wait_answering(srv)
    client = KeepAliveClient(srv.bound_port)
    tally = {"json": 0, "other": 0}

    @settings(settings.get_profile(PROFILE))
    @given(st.lists(requests_, min_size=BODIES_PER_EXAMPLE, max_size=BODIES_PER_EXAMPLE))
    def run(batch):
        for path, body in batch:
            status, data = client.request("POST", path, body)
            if server_takes_as_json(body) and names_no_session(path, body):
                tally["json"] += 1
                assert status == 400 and b"names no session" in data, (path, body[:200], status, data[:200])
            elif server_takes_as_json(body) and refuses_session_id(path, body):
                tally["json"] += 1
                assert status == 400 and b"the session id" in data, (path, body[:200], status, data[:200])
            elif server_takes_as_json(body):
                tally["json"] += 1
                assert status == 200, (path, body[:200], status, data[:200])
                answer = json.loads(data)
                assert answer["status"] == "ok"
            else:
                tally["other"] += 1
                assert 400 <= status < 500, (path, body[:200], status, data[:200])
        assert srv.proc.poll() is None

    run()
    sent = tally["json"] + tally["other"]
    print(f"\nfuzzed requests: {sent} ({tally['json']} JSON, {tally['other']} not JSON), "
          f"reconnects: {client.reconnects}")
    if PROFILE == "ci":
        assert sent >= 10_000
    assert tally["json"] > 1000 and tally["other"] > 1000

    # Still answering; then the saved files load back with the same counts.
    before = list_counts(client)
    assert before
    client.close()
    assert srv.interrupt() == 0
    first = load_session_files(tmp_home)
    assert sorted(first) == sorted(before)
    assert all(len(v) == 1 for v in first.values())
    for sid, (events, tool_calls, tokens, status, task) in before.items():
        f = first[sid][0]
        assert f["event_count"] == events
        assert sum(f["tool_counts"].values()) == tool_calls
        assert f["total_input_tokens"] + f["total_output_tokens"] == tokens or tokens == 2**64 - 1
        assert len(f["events"]) <= 1000  # transcript events are stored without being counted

    again = start_server(port)
    wait_answering(again)
    client = KeepAliveClient(again.bound_port)
    after = list_counts(client)
    assert sorted(after) == sorted(before)
    for sid, (events, _tools, tokens, status, task) in after.items():
        f = first[sid][0]
        # The counts survive the restart as the views showed them.
        assert (events, _tools) == (f["event_count"], before[sid][1]) == before[sid][:2], sid
        assert (tokens, task) == before[sid][2:3] + before[sid][4:], sid
        assert status == (f["status"] if f["status"] != "cancelled" else "pending"), sid
    client.close()
    assert again.interrupt() == 0
    second = load_session_files(tmp_home)
    assert sorted(second) == sorted(first)
    for sid, [f] in second.items():
        old = first[sid][0]
        for key in ("events", "user_prompt_count", "prompt_history", "total_input_tokens", "total_output_tokens",
                    "total_cache_read", "total_cache_write", "model_name", "stop_reason", "task", "status"):
            assert f[key] == old[key], (sid, key)
        assert f["event_count"] == old["event_count"]
