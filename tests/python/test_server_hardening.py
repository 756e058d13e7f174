"""The server against hostile requests, signals and resource exhaustion:
framing and size limits, exceptions inside a request, stop signals at any
moment, descriptor exhaustion and a final save that fails."""

import http.client
import json
import signal
import socket
import time

import pytest

from serverproc import auth_headers, rss_kib, send_interrupt

try:
    import resource  # POSIX
except ImportError:
    resource = None


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes and reads until the server closes (or times out)."""
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may answer and close before taking it all
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return out


def statuses(reply):
    return [int(line.split(b" ")[1]) for line in reply.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def alive(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/api/v1/health/readiness")
    r = c.getresponse()
    body = json.loads(r.read())
    c.close()
    return r.status == 200 and body["ready"] is True


SMUGGLED = b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"


def chunked_request(trailers=b"", te=b"chunked", extra=b""):
    body = b"5\r\nhello\r\n0\r\n" + trailers + b"\r\n"
    return (b"POST /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + te +
            b"\r\nConnection: close\r\n" + extra + b"\r\n" + body)


@pytest.mark.parametrize("name,request_bytes,expected", [
    # A trailer too large for the header container used to throw inside the
    # read and abort the whole process.
    ("huge trailer value", chunked_request(b"X-Big: " + b"a" * 65534 + b"\r\n"), (400, 431)),
    ("trailer value at the container limit", chunked_request(b"X-Big: " + b"a" * 65535 + b"\r\n"), (400, 431)),
    # Trailers count against the header limit: many small lines.
    ("many trailer lines", chunked_request(b"".join(b"X-T%d: %s\r\n" % (i, b"v" * 100) for i in range(2000))), (400, 431)),
    # Transfer codings the server cannot decode: the body must not be read
    # as a second request.
    ("chunked then gzip", chunked_request(te=b"chunked, gzip")[:-len(b"0\r\n\r\n")] + b"0\r\n\r\n" + SMUGGLED, (400,)),
    ("not quite chunked", b"POST /api/v1/health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + SMUGGLED, (400,)),
    ("gzip alone", b"POST /api/v1/health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + SMUGGLED, (400,)),
    ("length and chunked", b"POST /api/v1/health HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, (400,)),
    # HTTP/1.1 requires Host.
    ("no host", b"GET /api/v1/status HTTP/1.1\r\nConnection: close\r\n\r\n", (400,)),
    ("two hosts", b"GET /api/v1/status HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", (400,)),
    ("unknown expectation", b"POST /api/v1/health HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 2\r\n\r\n{}", (417,)),
    # What still works.
    ("plain chunked", chunked_request(b"X-Small: 1\r\n"), (405,)),
    ("HTTP/1.0 without Host", b"GET /api/v1/status HTTP/1.0\r\n\r\n", (200,)),
])
def test_request_framing_and_limits(shared_server, name, request_bytes, expected):
    reply = raw_exchange(shared_server.bound_port, request_bytes)
    got = statuses(reply)
    # Exactly one answer: nothing after the refused request is served.
    assert len(got) == 1 and got[0] in expected, (name, reply[:300])
    assert alive(shared_server.bound_port), name


def test_expect_100_continue_is_answered(shared_server):
    body = b'{"a": 1}'
    with socket.create_connection(("127.0.0.1", shared_server.bound_port), timeout=5) as s:
        s.sendall(b"POST /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        first = s.recv(4096)
        assert first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(body)
        rest = first[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
        while b"\r\n\r\n" not in rest:
            rest += s.recv(4096)
    assert rest.startswith(b"HTTP/1.1 405")


def test_body_of_exactly_the_limit_is_read(shared_server):
    c = http.client.HTTPConnection("127.0.0.1", shared_server.bound_port, timeout=60)
    c.request("POST", "/api/v1/health", body=b"x" * (16 * 1024 * 1024))
    r = c.getresponse()
    r.read()
    # Read in full and routed (POST is not served there), not refused as too large.
    assert r.status == 405
    c.request("GET", "/api/v1/status")  # the same connection goes on
    assert c.getresponse().status == 200
    c.close()


@pytest.mark.linux_only("resident memory from /proc")
def test_bodies_buffered_at_once_are_bounded(shared_server):
    """Many clients each announcing a body just under the limit: the server
    reserves memory for a few and turns the rest away at once, and a client
    that stops sending halfway is dropped soon."""
    port = shared_server.bound_port
    length = 16 * 1024 * 1024 - 1
    conns = []
    for _ in range(12):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"POST /api/v1/health HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % length)
        s.sendall(b"x" * 65536)
        conns.append(s)
    refused, waiting = 0, []
    for s in conns:
        s.settimeout(2)
        try:
            data = s.recv(4096)
        except socket.timeout:
            waiting.append(s)
            continue
        assert data.startswith(b"HTTP/1.1 503"), data[:100]
        refused += 1
    assert refused >= 8 and len(waiting) >= 1
    assert rss_kib(shared_server.proc.pid) < 400 * 1024
    # The admitted clients went quiet mid-body: their connections are closed
    # after the short body timeout rather than the 300 s idle timeout.
    for s in waiting:
        s.settimeout(40)
        try:
            assert s.recv(4096) == b""
        except ConnectionResetError:
            pass
    for s in conns:
        s.close()
    assert alive(port)


def write_sessions(home, count):
    sessions = home / ".tavri" / "sessions"
    sessions.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (sessions / f"s{i}.json").write_text(json.dumps({"id": f"s{i}", "status": "cancelled", "event_count": i}))
    return sessions


def touch_sessions(port, count):
    """One event for each session write_sessions made: a store saves only
    what changed since it was loaded."""
    for i in range(count):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        body = json.dumps({"sessionId": f"s{i}", "hookName": "Notification", "payload": {"message": "hi"}})
        conn.request("POST", "/api/v1/ingest/event", body, {"Content-Type": "application/json"})
        assert conn.getresponse().status == 200
        conn.close()


@pytest.mark.parametrize("sig", ["interrupt", pytest.param("SIGTERM", marks=pytest.mark.posix_only("SIGTERM")),
                                 pytest.param("SIGHUP", marks=pytest.mark.posix_only("SIGHUP"))])
def test_stop_signals_save_and_exit_cleanly(start_server, free_port, tmp_home, sig):
    sessions = write_sessions(tmp_home, 1)
    srv = start_server(free_port)
    touch_sessions(srv.wait_ready(), 1)
    if sig == "interrupt":
        send_interrupt(srv.proc)  # Ctrl+C (Ctrl+Break on Windows)
    else:
        srv.proc.send_signal(getattr(signal, sig))
    assert srv.finish() == 0
    assert srv.lines[-3:] == ["", "Saving sessions before exit...", "Shutdown complete."]
    # Saved: the new event is in the file.
    assert json.loads((sessions / "s0.json").read_text())["event_count"] == 1
    assert not any("KeyboardInterrupt" in l for l in srv.err_lines)


@pytest.mark.posix_only("SIGHUP (on Windows the console's close event, which a test cannot send)")
def test_closing_terminal_saves_first_and_waits_briefly(start_server, free_port, tmp_home):
    """The terminal closing (SIGHUP; on Windows the console closing, after
    which the system ends the process within about 5 s): the sessions are
    written before the server waits for a request in progress, and that
    wait is the short one."""
    sessions = write_sessions(tmp_home, 1)
    srv = start_server(free_port)
    port = srv.wait_ready()
    touch_sessions(port, 1)
    # A request whose body never arrives in full holds the shutdown.
    stuck = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = {"Host": "127.0.0.1", "Content-Type": "application/json", "Content-Length": "100", **auth_headers(port)}
    stuck.sendall(("POST /api/v1/ingest/event HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in head.items())
                   + "\r\n{").encode())
    time.sleep(0.3)  # (the header is read)
    srv.proc.send_signal(signal.SIGHUP)
    while json.loads((sessions / "s0.json").read_text())["event_count"] != 1:
        assert srv.proc.poll() is None, "exited before the session was saved"
        time.sleep(0.01)
    # Saved while the request in progress still holds the connection open.
    stuck.settimeout(0.2)
    with pytest.raises(socket.timeout):
        stuck.recv(1)
    assert srv.finish() == 0
    assert srv.lines[-3:] == ["", "Saving sessions before exit...", "Shutdown complete."]
    assert any("connections still open after 1 s" in l for l in srv.err_lines), srv.err_lines
    stuck.close()


def test_interrupt_during_start_up_stops_the_server(start_server, free_port, tmp_home):
    write_sessions(tmp_home, 3000)  # a load that takes a moment
    srv = start_server(free_port)
    assert srv.wait_for(lambda ls: len(ls) >= 1)
    send_interrupt(srv.proc)
    time.sleep(0.05)
    send_interrupt(srv.proc)  # a second one changes nothing
    assert srv.finish(timeout=60) == 0
    assert not any("KeyboardInterrupt" in l or "Traceback" in l for l in srv.err_lines), srv.err_lines
    # Stopped before serving, or right after coming up through the usual
    # shutdown; either way nothing keeps running.
    if any(l.startswith("  http://") for l in srv.lines):
        assert srv.lines[-1] == "Shutdown complete."
    else:
        assert srv.lines[-1] == "Start-up interrupted; the server was not started."


def test_failed_final_save_is_reported(start_server, free_port, tmp_home):
    sessions = write_sessions(tmp_home, 2)
    srv = start_server(free_port)
    touch_sessions(srv.wait_ready(), 2)
    # The sessions folder becomes a file: no session can be written.
    moved = sessions.with_name("moved")
    sessions.rename(moved)
    sessions.write_text("not a folder")
    assert srv.interrupt() != 0
    assert "Shutdown complete." not in srv.lines
    assert any("Could not save 2 of 2 sessions" in l for l in srv.err_lines), srv.err_lines


@pytest.mark.linux_only("prlimit")
def test_descriptor_exhaustion_keeps_serving_and_saving(start_server, free_port, tmp_home):
    sessions = write_sessions(tmp_home, 1)
    srv = start_server(free_port)
    port = srv.wait_ready()
    touch_sessions(port, 1)
    resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
    idle = []
    for _ in range(120):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        idle.append(s)
    time.sleep(0.5)
    # New clients are still served: the oldest idle connections make room.
    for _ in range(3):
        assert alive(port)
    failures = [l for l in srv.err_lines if "accept failed" in l]
    assert 1 <= len(failures) <= 3, failures
    (sessions / "s0.json").unlink()
    assert srv.interrupt() == 0
    assert srv.lines[-1] == "Shutdown complete."
    assert (sessions / "s0.json").exists()
    for s in idle:
        s.close()
