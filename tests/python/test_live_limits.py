"""Live subscribers within bounds, over real connections: a place per
session and in total, a client that stopped reading dropped, descriptors
left for hook calls, and the descriptor limit raised at start."""

import http.client
import json
import socket
import time

import pytest

from conftest import ServerProcess, find_free_ports
from test_live import Ingest, SseClient, envelope, open_subscriber, subscribed_socket
from wsclient import Closed, WsClient

try:
    import resource  # POSIX
except ImportError:
    resource = None

PER_SESSION = 16
TOTAL = 256


@pytest.fixture
def server(tmp_path):
    srv = ServerProcess(find_free_ports(1), tmp_path, hooks="none")
    srv.wait_ready()
    yield srv
    srv.kill()


def read_until_closed(sub, most=1000):
    """Reads what the subscriber's buffers hold; the number of messages
    before the server's end of the connection."""
    sub.sock.settimeout(15)
    for n in range(most):
        try:
            sub.recv_json()
        except Closed:
            return n
    raise AssertionError(f"still open after {most} messages")


def test_places_per_session_and_a_client_that_stopped_reading_gives_its_place_back(server):
    port = server.bound_port
    ingest = Ingest(port)
    for s in ("full", "other"):
        ingest.post(envelope(s, "SessionStart"))
    # Sockets and streams share the session's places; none of them reads.
    stalled = [open_subscriber("socket" if i % 2 else "stream", port, "full", rcvbuf=4096) for i in range(PER_SESSION)]

    ws = WsClient(port)
    ws.send_json({"action": "subscribe", "session_id": "full"})
    assert ws.recv_json() == {"event": "error", "message": "too many subscribers for this session"}
    with pytest.raises(Closed):
        ws.recv_json()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/api/v1/sessions/full/stream")
    r = c.getresponse()
    assert (r.status, r.getheader("Retry-After"), json.loads(r.read())) == (
        503, "5", {"error": "too many subscribers for this session"})
    c.close()
    subscribed_socket(port, "other").close()  # the bound is per session

    # 600 events of 2 kB: far more than the stalled clients' small socket
    # buffers hold, and enough for the channel to overtake them.
    for i in range(600):
        ingest.post(envelope("full", "UserPromptSubmit", {"prompt": f"{i} " + "z" * 2000}))
    # Without reading a byte they are dropped, and their places are free.
    deadline = time.monotonic() + 30
    while True:
        ws = WsClient(port)
        ws.send_json({"action": "subscribe", "session_id": "full"})
        if ws.recv_json().get("event") == "subscribed":
            break
        ws.close()
        assert time.monotonic() < deadline, "the stalled subscribers kept their places"
        time.sleep(0.5)
    ws.close()
    for sub in stalled:
        assert read_until_closed(sub) < 600
        sub.close()
    ingest.close()


def raise_own_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"needs {need} descriptors, the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


@pytest.mark.linux_only("prlimit")
def test_streams_never_take_the_descriptors_hook_calls_need(server):
    """1,100 open event streams under a 1,024-descriptor limit: the first
    256 are served, the rest refused at once, and hook calls still get
    their answers."""
    raise_own_descriptor_limit(1400)
    port = server.bound_port
    resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    ingest = Ingest(port)
    for i in range(1100):
        ingest.post(envelope(f"s{i}", "SessionStart"))
    ingest.close()

    streams, refused = [], 0
    try:
        for i in range(1100):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(f"GET /api/v1/sessions/s{i}/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                assert chunk, f"stream {i} closed without an answer"
                head += chunk
            if head.startswith(b"HTTP/1.1 200 "):
                streams.append(s)
            else:
                assert head.startswith(b"HTTP/1.1 503 "), head
                refused += 1
                s.close()
        assert (len(streams), refused) == (TOTAL, 1100 - TOTAL)
        for i in range(20):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("POST", "/api/v1/ingest/hook", json.dumps(
                {"session_id": "hooked", "hook_event_name": "UserPromptSubmit", "prompt": f"p{i}"}),
                {"Content-Type": "application/json"})
            assert c.getresponse().status == 200
            c.close()
    finally:
        for s in streams:
            s.close()


@pytest.mark.linux_only("prlimit")
def test_soft_descriptor_limit_is_raised_to_the_hard_one_at_start(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip("the hard limit leaves nothing to raise")
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        srv = ServerProcess(find_free_ports(1), tmp_path, hooks="none")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        srv.wait_ready()
        now = resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE)
        assert now[0] == min(hard, 1 << 20) if hard != resource.RLIM_INFINITY else now[0] == 1 << 20
    finally:
        srv.kill()
