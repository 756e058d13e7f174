"""Live updates over real connections: the WebSocket at /ws, the event
stream at /api/v1/sessions/{id}/stream, the static files, and a shutdown
with streams still open."""

import http.client
import json
import os
import socket
import time

import pytest

from conftest import ServerProcess, find_free_ports
from serverproc import rss_kib, send_interrupt
from wsclient import Closed, WsClient


def make_home(tmp_path_factory, ids=("known",)):
    home = tmp_path_factory.mktemp("home")
    sessions = home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    for sid in ids:
        (sessions / f"{sid}.json").write_text(json.dumps({"id": sid, "status": "running"}))
    return home


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = ServerProcess(find_free_ports(1), make_home(tmp_path_factory))
    srv.wait_ready()
    yield srv
    srv.kill()


def nothing_arrives(ws, seconds=0.5):
    ws.sock.settimeout(seconds)
    try:
        ws.recv_text()
    except socket.timeout:
        return True
    finally:
        ws.sock.settimeout(10)
    return False


def test_bad_requests_get_one_error_then_subscribed(server):
    ws = WsClient(server.bound_port)
    ws.send_text("this is not json")
    ws.send_binary(b"\x00\x01")
    ws.send_json({"action": "ping"})
    ws.send_json({"action": "subscribe", "session_id": "known"})
    assert ws.recv_json() == {"event": "error", "message": "send action:subscribe with session_id"}
    assert ws.recv_json() == {"event": "subscribed", "session_id": "known"}
    # Pause and resume change nothing visible and keep the connection.
    ws.send_json({"action": "pause"})
    ws.send_json({"action": "resume"})
    ws.send_text("ignored")
    assert nothing_arrives(ws)
    ws.send_json({"action": "unsubscribe"})
    with pytest.raises(Closed):
        ws.recv_text()
    ws.close()


def test_unknown_session_is_answered_then_closed(server):
    ws = WsClient(server.bound_port)
    ws.send_json({"action": "subscribe", "session_id": "no-such-session"})
    assert ws.recv_json() == {"event": "subscribed", "session_id": "no-such-session"}
    with pytest.raises(Closed):
        ws.recv_text()
    ws.close()


def test_event_stream_of_unknown_session_is_empty(server):
    c = http.client.HTTPConnection("127.0.0.1", server.bound_port, timeout=10)
    c.request("GET", "/api/v1/sessions/unknown/stream")
    r = c.getresponse()
    assert r.status == 200
    assert r.getheader("Content-Type") == "text/event-stream"
    assert r.getheader("Cache-Control") == "no-cache"
    assert r.read() == b""
    c.close()


def test_event_stream_of_known_session_stays_open(server):
    s = socket.create_connection(("127.0.0.1", server.bound_port), timeout=10)
    s.sendall(b"GET /api/v1/sessions/known/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recv(4096)
    s.close()


@pytest.mark.parametrize("path,content_type,marker", [
    ("/", "text/html; charset=utf-8", b"<title>"),
    ("/app.js", "application/javascript; charset=utf-8", b""),
    ("/style.css", "text/css; charset=utf-8", b""),
    ("/does/not/exist", "text/html; charset=utf-8", b"<title>"),
])
def test_static_files(server, path, content_type, marker):
    c = http.client.HTTPConnection("127.0.0.1", server.bound_port, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    assert r.status == 200 and r.getheader("Content-Type") == content_type
    assert marker in body and body
    c.close()


def test_socket_route_without_upgrade_and_foreign_origin(server):
    c = http.client.HTTPConnection("127.0.0.1", server.bound_port, timeout=10)
    c.request("GET", "/ws")
    r = c.getresponse()
    assert r.status == 426 and "error" in json.loads(r.read())
    c.close()
    # A page of another site cannot open the socket (cross-site WebSocket hijacking).
    with pytest.raises(ConnectionError, match="403"):
        WsClient(server.bound_port, headers={"Origin": "http://evil.example"})
    ws = WsClient(server.bound_port, headers={"Origin": f"http://127.0.0.1:{server.bound_port}"})
    ws.close()


def test_interrupt_with_open_streams_stops_at_once(tmp_path_factory):
    srv = ServerProcess(find_free_ports(1), make_home(tmp_path_factory))
    try:
        port = srv.wait_ready()
        sockets = []
        for _ in range(3):
            ws = WsClient(port)
            ws.send_json({"action": "subscribe", "session_id": "known"})
            assert ws.recv_json()["event"] == "subscribed"
            sockets.append(ws)
        streams = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /api/v1/sessions/known/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert s.recv(4096).startswith(b"HTTP/1.1 200")
            streams.append(s)
        idle = http.client.HTTPConnection("127.0.0.1", port, timeout=10)  # an idle keep-alive connection
        idle.request("GET", "/api/v1/status")
        idle.getresponse().read()

        started = time.monotonic()
        send_interrupt(srv.proc)
        assert srv.finish(timeout=30) == 0
        # Far below the grace period given to requests in progress: open
        # streams are closed, not waited for.
        assert time.monotonic() - started < 3
        assert srv.lines[-1] == "Shutdown complete."
        for ws in sockets:
            with pytest.raises((Closed, OSError)):
                ws.recv_text()
        for s in streams:
            try:
                assert s.recv(4096) == b""
            except ConnectionResetError:
                pass
    finally:
        srv.kill()


# ---- with ingestion in between ----

def envelope(session, hook, payload=None, tool=""):
    flags = {"startsSession": True} if hook == "SessionStart" else {}
    return {"agentClass": "claude-code", "sessionId": session, "agentId": "root", "hookName": hook,
            "toolName": tool, "payload": payload or {}, "timestamp": 0, "flags": flags}


class Ingest:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def post(self, env):
        self.conn.request("POST", "/api/v1/ingest/event", json.dumps(env), {"Content-Type": "application/json"})
        r = self.conn.getresponse()
        data = r.read()
        assert r.status == 200, data
        return json.loads(data)

    def close(self):
        self.conn.close()


def subscribed_socket(port, session, **kw):
    ws = WsClient(port, **kw)
    ws.send_json({"action": "subscribe", "session_id": session})
    assert ws.recv_json() == {"event": "subscribed", "session_id": session}
    return ws


def read_sse_event(sock, buf):
    """The next event; buf[0] holds what was read beyond it. Only new bytes
    are searched, so a multi-megabyte event is read in linear time."""
    data = bytearray(buf[0])
    scanned = 0
    while (end := data.find(b"\n\n", max(0, scanned - 1))) < 0:
        scanned = len(data)
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise Closed("stream ended")
        data += chunk
    buf[0] = bytes(data[end + 2:])
    return data[:end].decode()


def test_post_tool_use_reaches_socket_and_stream_as_one_event(server):
    port = server.bound_port
    ingest = Ingest(port)
    ingest.post(envelope("live-one", "SessionStart", {"model": "m"}))
    ws = subscribed_socket(port, "live-one")
    sse = socket.create_connection(("127.0.0.1", port), timeout=10)
    sse.sendall(b"GET /api/v1/sessions/live-one/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    buf = [b""]
    while b"\r\n\r\n" not in buf[0]:
        buf[0] += sse.recv(65536)
    head, buf[0] = buf[0].split(b"\r\n\r\n", 1)
    assert b"text/event-stream" in head

    ingest.post(envelope("live-one", "PostToolUse", {"tool_name": "Bash", "tool_input": {"command": "ls"},
                                                     "tool_response": {"stdout": "a b"}}, tool="Bash"))
    frame = ws.recv_json()
    assert frame["type"] == "tool_call_end" and frame["tool"] == "Bash"
    assert list(frame) == sorted(frame)
    assert nothing_arrives(ws)  # exactly one frame for the one call
    event = read_sse_event(sse, buf)
    assert event.startswith("data: ")
    assert json.loads(event[len("data: "):]) == frame
    ws.close()
    sse.close()
    ingest.close()


class SseClient:
    """The event stream read as a client does: the head, then events."""

    def __init__(self, port, session, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET /api/v1/sessions/{session}/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.buf = [b""]

    def head(self):
        while b"\r\n\r\n" not in self.buf[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed("no answer")
            self.buf[0] += chunk
        head, self.buf[0] = self.buf[0].split(b"\r\n\r\n", 1)
        return head.decode()

    def recv_json(self):
        """The next event as JSON; one named "lagged" comes back as it is."""
        event = read_sse_event(self.sock, self.buf)
        lines = dict(line.split(": ", 1) for line in event.split("\n"))
        if "event" in lines:
            assert lines["event"] == "lagged"
        return json.loads(lines["data"])

    def close(self):
        self.sock.close()


def open_subscriber(kind, port, session, rcvbuf=None):
    if kind == "socket":
        return subscribed_socket(port, session, rcvbuf=rcvbuf)
    sse = SseClient(port, session, rcvbuf=rcvbuf)
    assert sse.head().startswith("HTTP/1.1 200 OK")
    return sse


@pytest.mark.parametrize("kind", ["socket", "stream"])
def test_a_subscriber_the_channel_overtook_is_told_how_many_it_missed_and_dropped(server, kind):
    """The server is stuck writing one huge event to a client that does not
    read; 300 more events arrive meanwhile. When the client reads again it
    gets the huge event, then lagged 44, and the connection ends."""
    port = server.bound_port
    session = f"lagging-{kind}"
    ingest = Ingest(port)
    ingest.post(envelope(session, "SessionStart"))
    sub = open_subscriber(kind, port, session, rcvbuf=4096)
    # 8 MiB in short strings: long texts are cut to an excerpt before they
    # are kept, short ones are kept whole.
    huge = ["x" * 4096] * 2048
    ingest.post(envelope(session, "PreToolUse", {"tool_input": {"parts": huge}}, tool="Bash"))
    # Its first bytes arriving means the server took it from the channel; the
    # rest cannot fit into the socket buffers, so that write stays stuck.
    sub.sock.settimeout(60)
    assert sub.sock.recv(1, socket.MSG_PEEK)
    for i in range(300):
        ingest.post(envelope(session, "UserPromptSubmit", {"prompt": f"p{i}"}))
    first = sub.recv_json()
    assert first["args"]["parts"] == huge
    assert sub.recv_json() == {"event": "lagged", "skipped": 44}
    with pytest.raises(Closed):
        sub.recv_json()
    sub.close()
    ingest.close()


@pytest.mark.linux_only("resident memory from /proc")
def test_a_subscriber_that_never_reads_costs_bounded_memory_and_is_dropped(server):
    port = server.bound_port
    ingest = Ingest(port)
    ingest.post(envelope("flood", "SessionStart"))
    readers = [subscribed_socket(port, "flood", rcvbuf=4096) for _ in range(3)]
    sse = socket.create_connection(("127.0.0.1", port), timeout=10)
    sse.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sse.sendall(b"GET /api/v1/sessions/flood/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    text = "y" * 20000
    before = rss_kib(server.proc.pid)
    for i in range(10000):
        ingest.post(envelope("flood", "UserPromptSubmit", {"prompt": f"{i} {text}"}))
    # 10,000 events of 20 kB = 200 MB if they were queued per subscriber
    # (the server shares this module's other sessions, so its growth is
    # measured). A sanitizer's allocator holds freed memory back, so the
    # bound is only meaningful in the ordinary build.
    if not os.environ.get("TAVRI_SANITIZED"):
        assert rss_kib(server.proc.pid) - before < 100 * 1024
    # The stuck subscriber was dropped: what its buffers hold, perhaps the
    # lag notice (when the server was not done with it yet), then the end.
    ws = readers[0]
    ws.sock.settimeout(30)
    with pytest.raises(Closed):
        for _ in range(400):
            m = ws.recv_json()
            if m.get("event") == "lagged":
                assert m["skipped"] > 9000
    for r in readers:
        r.close()
    sse.close()
    ingest.close()

