"""Bounds on what a client may make the server keep or answer, over real
HTTP: session ids at every ingest route, API key names and scopes, the
distinct tool names a session counts, and the size of the analysis answer."""

import json
import urllib.parse

import pytest

from api_client import Api, api  # noqa: F401 (fixture)

MAX_ID = 256
LONGEST_IDS = ["x" * MAX_ID, "é" * (MAX_ID // 2)]  # 256 bytes each
REFUSED_IDS = ["x" * (MAX_ID + 1), "a\nb", "tab\there", "nul\u0000x", "del\u007f", "c1\u0085", "esc\u001b[2J"]


def quoted(sid):
    return "/api/v1/sessions/" + urllib.parse.quote(sid, safe="")


def ingest_routes(sid, companion="companion"):
    """(route, body) naming `sid` at each route that takes a client's id; the
    batch names `companion` first."""
    event = {"sessionId": sid, "hookName": "UserPromptSubmit", "payload": {"prompt": "hi"}}
    return [
        ("/api/v1/ingest/event", event),
        ("/api/v1/ingest/batch", {"events": [{"sessionId": companion, "hookName": "Stop"}, event]}),
        ("/api/v1/ingest/transcript", {"sessionId": sid, "totalInputTokens": 5}),
        ("/api/v1/ingest/hook", {"session_id": sid, "hook_event_name": "UserPromptSubmit", "prompt": "hi"}),
    ]


@pytest.mark.parametrize("sid", REFUSED_IDS, ids=lambda s: repr(s[:12]))
def test_session_ids_out_of_bounds_are_refused_everywhere(api, sid):
    companion = f"companion-{REFUSED_IDS.index(sid)}"
    sessions = api.get("/api/v1/ingest/status")["totalSessions"]
    for route, body in ingest_routes(sid, companion):
        status, answer = api.call("POST", route, body)
        if route.endswith("/hook"):
            # The agent acts on this answer: it gets the empty one, as for
            # any input it cannot use, and nothing is kept.
            assert (status, answer) == (200, {}), route
        else:
            assert status == 400, (route, status, answer)
            assert "session id" in answer["error"] and (
                "longer than 256 bytes" in answer["error"] or "control character" in answer["error"]), answer
    # Nothing was kept; a batch is refused whole: its good event was not applied either.
    assert api.get("/api/v1/ingest/status")["totalSessions"] == sessions
    assert api.call("GET", quoted(companion))[1].get("error") == "session not found"


@pytest.mark.parametrize("sid", LONGEST_IDS, ids=["ascii", "two-byte"])
def test_longest_session_ids_are_accepted(api, sid):
    for route, body in ingest_routes(sid):
        status, answer = api.call("POST", route, body)
        assert status == 200, (route, answer)
    assert api.get(quoted(sid))["id"] == sid


@pytest.mark.parametrize("body,error", [
    ({"name": "n" * 201}, "the key's name is longer than 200 bytes"),
    ({"name": "ok\nforged"}, "the key's name holds a control character"),
    ({"name": "ok", "scopes": ["s"] * 33}, "a key holds at most 32 scopes"),
    ({"name": "ok", "scopes": ["read", "s" * 65]}, "a scope is longer than 64 bytes"),
])
def test_api_key_names_and_scopes_are_bounded(api, body, error):
    before = api.get("/api/v1/admin/keys")["total"]
    assert api.call("POST", "/api/v1/admin/keys", body) == (400, {"error": error})
    assert api.get("/api/v1/admin/keys")["total"] == before


def test_the_key_table_is_bounded(start_server, free_port):
    srv = start_server(free_port)
    fresh = Api(srv.wait_ready())
    longest = fresh.post("/api/v1/admin/keys", {"name": "é" * 100, "scopes": ["s" * 64] * 32})["key"]
    assert longest["name"] == "é" * 100
    for i in range(99):
        fresh.post("/api/v1/admin/keys", {"name": f"k{i}"})
    status, answer = fresh.call("POST", "/api/v1/admin/keys", {"name": "one too many"})
    assert status == 400 and "already 100 keys" in answer["error"], answer
    assert fresh.get("/api/v1/admin/keys")["total"] == 100
    fresh.delete("/api/v1/admin/keys/" + longest["key"])
    assert fresh.post("/api/v1/admin/keys", {"name": "room again"})["created"] is True


def test_distinct_tool_names_a_session_counts_are_bounded(api):
    """300 invented tool names, each called once (every third failing): the
    first 256 are counted by name, the rest together, and no call is lost."""
    events = [{"sessionId": "many-tools", "hookName": "PostToolUse",
               "payload": {"tool_name": f"tool{i:03}", "is_error": i % 3 == 0}} for i in range(300)]
    events += [{"sessionId": "many-tools", "hookName": "PostToolUse", "payload": {"tool_name": "tool000"}}]
    api.post("/api/v1/ingest/batch", {"events": events})
    summary = api.get(quoted("many-tools") + "/analysis")["tool_summary"]
    rows = {r["tool"]: r for r in summary["by_tool"]}
    assert summary["unique_tools"] == len(rows) == 257
    assert rows["(other tools)"]["calls"] == 300 - 256
    assert rows["(other tools)"]["errors"] == sum(1 for i in range(256, 300) if i % 3 == 0)
    assert rows["tool000"]["calls"] == 2 and "tool299" not in rows
    assert summary["total_calls"] == 301 and summary["total_errors"] == 100


def texts_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from texts_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from texts_in(v)


def test_the_analysis_answer_shows_excerpts(api):
    """Thirty prompts and tool inputs near the stored bound (60 KiB each)
    give an answer of excerpts cut on a character boundary, not of copies."""
    prompt = "ü" * 30_000 + "end"  # 60,003 bytes, two bytes a character
    events = []
    for i in range(30):
        events.append({"sessionId": "big-texts", "hookName": "UserPromptSubmit", "payload": {"prompt": prompt}})
        events.append({"sessionId": "big-texts", "hookName": "PreToolUse", "toolName": "Write",
                       "payload": {"tool_name": "Write", "tool_input": {"file_path": "/f", "content": prompt}}})
    api.post("/api/v1/ingest/batch", {"events": events})
    status, raw = api.call("GET", quoted("big-texts") + "/analysis")
    assert status == 200
    text = json.dumps(raw)
    assert len(text) < 1_000_000, len(text)  # 30 prompts shown in full three times over would be 5.4 MB
    assert max(len(t.encode()) for t in texts_in(raw)) <= 2000 + len(" [... 99999 more bytes]")
    (first,) = [p for p in raw["prompt_instances"] if p["index"] == 1]
    assert first["text"] == "ü" * 1000 + " [... 58003 more bytes]" and first["text_len"] == 60_003
    (start,) = [e for e in raw["event_log"] if e["type"] == "tool_start"][:1]
    assert isinstance(start["args"], str) and start["args"].startswith('{"content":"üü')
    assert start["args"].endswith(" more bytes]")
