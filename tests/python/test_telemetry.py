"""The OTLP/HTTP receiver over real HTTP: the bodies the real Claude Code
CLI posted (tests/fixtures/otlp/, scripts/record_otlp.py) in both
encodings, gzip-coded or not, answered as OTLP/HTTP asks; hostile bodies
(truncated protobuf, wrong wire types, deep nesting, gzip bombs, 100 MB)
refused with 400/413 and nothing else disturbed."""

import gzip
import json
import socket
import struct
from pathlib import Path

import pytest

from api_client import module_server
from otlp_wire import field

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "otlp"
PB = {"Content-Type": "application/x-protobuf"}
JS = {"Content-Type": "application/json"}


def fixture(name):
    return (FIXTURES / name).read_bytes()


def session_id_of(json_fixture):
    body = json.loads(fixture(json_fixture))
    for rl in body["resourceLogs"]:
        for sl in rl["scopeLogs"]:
            for rec in sl["logRecords"]:
                for a in rec["attributes"]:
                    if a["key"] == "session.id":
                        return a["value"]["stringValue"]
    raise AssertionError("no session.id")


# ---- hand-built protobuf ----

def logs_request(*attributes):
    record = struct.pack("<BQ", 1 << 3 | 1, 1797119368003000000) + b"".join(field(6, a) for a in attributes)
    return field(1, field(2, field(2, record)))


def key_value(key, any_value):
    return field(1, key.encode()) + field(2, any_value)


def string_value(text):
    return field(1, text.encode())


def nested(depth):
    v = string_value("deep")
    for _ in range(depth):
        v = field(5, field(1, v))
    return v


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv, api = module_server(tmp_path_factory)
    yield srv, api
    srv.kill()


def post(api, path, body, headers):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", api.port, timeout=60)
    conn.request("POST", path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, r.getheader("Content-Type"), data


def status_message(content_type, data):
    """The message of a google.rpc.Status body in either encoding."""
    if content_type == "application/json":
        return json.loads(data)["message"]
    # field 1 (code, varint) then field 2 (message)
    i = data.index(b"\x12")
    n, j = data[i + 1], i + 2
    return data[j:j + n].decode()


def test_recorded_bodies_in_both_encodings_join_their_sessions(server):
    srv, api = server
    json_id = session_id_of("session-json-logs.json")  # the protobuf run has an id of its own
    # Protobuf, gzip-coded as exporters send it when asked to compress.
    status, kind, data = post(api, "/v1/logs", gzip.compress(fixture("session-logs.pb")),
                              {**PB, "Content-Encoding": "gzip"})
    assert (status, kind, data) == (200, "application/x-protobuf", b"")
    status, kind, data = post(api, "/v1/metrics", fixture("session-metrics.pb"), PB)
    assert (status, kind, data) == (200, "application/x-protobuf", b"")
    status, kind, data = post(api, "/v1/logs", fixture("session-json-logs.json"), JS)
    assert (status, kind, json.loads(data)) == (200, "application/json", {})
    post(api, "/v1/metrics", fixture("session-json-metrics.json"), JS)
    # Traces are accepted (and not kept).
    assert post(api, "/v1/traces", b"", PB)[0] == 200

    sessions = {s["id"]: s for s in api.get("/api/v1/sessions")["sessions"]}
    assert len(sessions) == 2 and json_id in sessions
    for sid in sessions:
        detail = api.get(f"/api/v1/sessions/{sid}")
        t = detail["telemetry"]
        assert (t["api_requests"], t["api_errors"]) == (3, 0)
        assert (t["input_tokens"], t["output_tokens"]) == (3600, 126)
        assert t["cost_usd"] == pytest.approx(0.01692, abs=1e-12)
        assert detail["tokens"]["data_source"] == "telemetry"
        assert detail["tokens"]["cost_source"] == "telemetry"
        # Telemetry before any hook created the session.
        assert detail["task"] == "(live agent session)" and detail["agent_type"] == "claude-code"
        analysis = api.get(f"/api/v1/sessions/{sid}/analysis")
        assert [r["input_tokens"] for r in analysis["api_requests"]] == [1200, 1200, 1200]
        assert analysis["token_analysis"]["cost_usd"] == pytest.approx(0.01692, abs=1e-12)

    # Delivered again (an exporter retrying): nothing counts twice.
    post(api, "/v1/logs", fixture("session-json-logs.json"), JS)
    assert api.get(f"/api/v1/sessions/{json_id}")["telemetry"]["api_requests"] == 3


@pytest.mark.parametrize("name,body,headers,status,says", [
    ("truncated protobuf", fixture("session-logs.pb")[:1000], PB, 400, "malformed protobuf"),
    ("wrong wire type", b"\x08\x05", PB, 400, "ExportLogsServiceRequest field 1: wrong wire type"),
    ("attribute of the wrong wire type", logs_request(key_value("k", b"\x08\x07")), PB, 400, "wrong wire type"),
    ("deep nesting", logs_request(key_value("session.id", nested(5000))), PB, 400, "nested more than 32 levels"),
    ("JSON deep nesting", b'{"resourceLogs":' + b"[" * 5000 + b"]" * 5000 + b"}", JS, 400, "nested too deeply"),
    ("JSON of the wrong shape", b'{"resourceLogs":{"x":1}}', JS, 400, "resourceLogs must be an array"),
    ("gzip bomb", gzip.compress(b"\0" * (64 << 20)), {**PB, "Content-Encoding": "gzip"}, 413,
     "decompressed body exceeds 16 MiB"),
    ("broken gzip", gzip.compress(b"x" * 1000)[:20], {**PB, "Content-Encoding": "gzip"}, 400, "gzip body is corrupt"),
    ("other content type", b"hello", {"Content-Type": "text/plain"}, 415, "unsupported content type"),
    ("other coding", b"x", {**PB, "Content-Encoding": "br"}, 415, "unsupported content encoding"),
])
def test_hostile_bodies_are_refused_as_otlp_asks(server, name, body, headers, status, says):
    srv, api = server
    before = api.get("/api/v1/sessions")["total"]
    got, kind, data = post(api, "/v1/logs", body, headers)
    assert got == status, (name, data)
    expected_kind = "application/json" if headers["Content-Type"] == "application/json" else "application/x-protobuf"
    assert kind == expected_kind
    assert says in status_message(kind, data)
    # Nothing else disturbed: no session made, the server answers.
    assert api.get("/api/v1/sessions")["total"] == before
    assert api.get("/api/v1/health/readiness")["ready"] is True


def test_a_hundred_megabytes_is_refused_before_it_is_read(server):
    srv, api = server
    with socket.create_connection(("127.0.0.1", api.port), timeout=30) as s:
        s.sendall(b"POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
                  b"Content-Length: 104857600\r\n\r\n")
        sent = 0
        try:
            chunk = b"\0" * (1 << 20)
            while sent < 100 << 20:
                s.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 413"), reply[:200]
    assert sent < 100 << 20  # the server closed long before the end
    assert api.get("/api/v1/health/readiness")["ready"] is True


def test_method_and_origin_rules_hold_for_the_receiver(server):
    srv, api = server
    status, _ = api.call("GET", "/v1/logs")
    assert status == 405
    before = api.get("/api/v1/sessions")["total"]
    got, _, _ = post(api, "/v1/logs", fixture("overloaded-logs.pb"), {**PB, "Origin": "https://evil.example"})
    assert got == 403
    got, _, _ = post(api, "/v1/logs", fixture("overloaded-logs.pb"), {**PB, "Sec-Fetch-Site": "cross-site"})
    assert got == 403
    assert api.get("/api/v1/sessions")["total"] == before


def test_api_trouble_from_telemetry_is_a_finding(server):
    srv, api = server
    assert post(api, "/v1/logs", fixture("overloaded-logs.pb"), PB)[0] == 200
    sessions = api.get("/api/v1/sessions")["sessions"]
    sid = next(s["id"] for s in sessions if api.get(f"/api/v1/sessions/{s['id']}")["telemetry"]["api_errors"])
    analysis = api.get(f"/api/v1/sessions/{sid}/analysis")
    assert [(r["error"]["status_code"], r["error"]["attempt"]) for r in analysis["api_requests"]] == [(529, 3)]
    found = [(d["category"], d["severity"]) for d in analysis["detection_details"]]
    assert found == [("resource_exhaustion", "Warning"), ("resource_exhaustion", "Error")]
    assert "not stalled" in analysis["detection_details"][0]["description"]
