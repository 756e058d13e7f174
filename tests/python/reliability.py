"""Helpers shared by the reliability tests: a keep-alive client that counts
what it sends, the server's notion of "a JSON body", and reading the saved
session files."""

import http.client
import json
import math
from pathlib import Path

MAX_JSON_DEPTH = 256  # deeper bodies are refused before parsing


class KeepAliveClient:
    """One HTTP/1.1 connection reused for every request. A connection the
    server closed is reopened (and counted) before the next request."""

    def __init__(self, port, timeout=60):
        self.port = port
        self.timeout = timeout
        self.requests = 0
        self.reconnects = 0
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        if self.conn.sock is None and self.requests:
            self.reconnects += 1
        self.conn.request(method, path, body=body, headers=hdrs)
        r = self.conn.getresponse()
        data = r.read()
        self.requests += 1
        if r.getheader("Connection", "").lower() == "close":
            self.conn.close()
        return r.status, data

    def post_json(self, path, obj):
        status, data = self.request("POST", path, json.dumps(obj))
        assert status == 200, (path, status, data[:300])
        return json.loads(data)

    def get_json(self, path):
        status, data = self.request("GET", path)
        assert status == 200, (path, status, data[:300])
        return json.loads(data)

    def close(self):
        self.conn.close()


def _no_bom(text):
    return text[1:] if text.startswith("\ufeff") else text


def _representable(value, depth=0):
    """False for what the server's parser refuses although Python's accepts
    it: lone UTF-16 surrogates, numbers beyond the double range."""
    if isinstance(value, str):
        return not any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, bool) or value is None:
        return True
    if isinstance(value, int):
        try:
            float(value)
        except OverflowError:
            return False
        return True
    if isinstance(value, float):
        return math.isfinite(value)
    if isinstance(value, list):
        return all(_representable(v, depth + 1) for v in value)
    if isinstance(value, dict):
        return all(_representable(k) and _representable(v, depth + 1) for k, v in value.items())
    return False


def nesting_depth(text):
    depth = best = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
            continue
        if c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            best = max(best, depth)
        elif c in "]}":
            depth = max(0, depth - 1)
    return best


def server_takes_as_json(body: bytes) -> bool:
    """Whether the server reads `body` as JSON: strict UTF-8, one JSON value
    (a leading byte-order mark is skipped), no NaN or Infinity, numbers in
    double range, no lone surrogate escapes, nesting within the limit."""
    try:
        text = _no_bom(body.decode("utf-8"))
    except UnicodeDecodeError:
        return False
    if nesting_depth(text) > MAX_JSON_DEPTH:
        return False

    def refuse(name):
        raise ValueError(name)

    try:
        value = json.loads(text, parse_constant=refuse)
    except (ValueError, RecursionError):
        return False
    return _representable(value)


def sessions_dir(home):
    return Path(home) / ".tavri" / "sessions"


def load_session_files(home):
    """Every saved session file parsed; fails on one that does not parse."""
    out = {}
    for f in sorted(sessions_dir(home).glob("*.json")):
        data = json.loads(f.read_text(encoding="utf-8"))
        assert isinstance(data, dict) and isinstance(data.get("id"), str), f
        out.setdefault(data["id"], []).append(data)
    return out


def counts_of(saved):
    """The counters that must survive a save and a load."""
    return {
        "event_count": saved.get("event_count"),
        "tool_counts": saved.get("tool_counts"),
        "tool_errors": saved.get("tool_errors"),
        "user_prompt_count": saved.get("user_prompt_count"),
        "total_input_tokens": saved.get("total_input_tokens"),
        "total_output_tokens": saved.get("total_output_tokens"),
        "status": saved.get("status"),
    }


def list_counts(client):
    """id -> the counters the session list shows."""
    listing = client.get_json("/api/v1/sessions")
    out = {}
    for s in listing["sessions"]:
        out[s["id"]] = (s["pipeline"]["event_count"], s["tool_calls"], s["total_tokens"], s["status"], s["task"])
    assert len(out) == listing["total"]
    return out


def names_no_session(path, body: bytes) -> bool:
    """Whether the event or transcript route refuses `body` (which the server
    takes as JSON) for naming no session: no non-empty text sessionId."""
    if path not in ("/api/v1/ingest/event", "/api/v1/ingest/transcript"):
        return False
    value = json.loads(_no_bom(body.decode("utf-8")))
    sid = value.get("sessionId") if isinstance(value, dict) else None
    return not (isinstance(sid, str) and sid)


MAX_SESSION_ID_BYTES = 256


def session_id_refused(sid) -> bool:
    """Whether the server refuses this (text, non-empty) session id: too long,
    or holding a control character (C0, DEL or C1)."""
    return isinstance(sid, str) and (len(sid.encode("utf-8", "surrogatepass")) > MAX_SESSION_ID_BYTES or any(
        ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in sid))


def refuses_session_id(path, body: bytes) -> bool:
    """Whether an ingest route refuses `body` (which the server takes as
    JSON) for a session id it refuses; a batch for any of its events'."""
    value = json.loads(_no_bom(body.decode("utf-8")))
    if not isinstance(value, dict):
        return False
    if path == "/api/v1/ingest/batch":
        events = value.get("events")
        return isinstance(events, list) and any(
            isinstance(e, dict) and session_id_refused(e.get("sessionId")) for e in events)
    return session_id_refused(value.get("sessionId"))


def wait_answering(srv):
    """Starts and waits until the server answers a request: only then is its
    interrupt handler in place (an interrupt right after the banner can be
    lost otherwise)."""
    port = srv.wait_ready()
    c = KeepAliveClient(port, timeout=30)
    try:
        c.get_json("/api/v1/health")
    finally:
        c.close()
    return port
