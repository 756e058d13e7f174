"""Who may talk to the server from a browser: cross-origin reads only for
loopback origins and listed ones, forged cross-site requests and DNS
rebinding refused with 403 before any handler, plain clients unaffected.
The last tests drive a real Chromium."""

import http.client
import json
import os
import shutil
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import ServerProcess, find_free_ports

CHROMIUM = "/usr/bin/chromium"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    srv = ServerProcess(find_free_ports(1), home, env={
        "TAVRI_ALLOWED_ORIGINS": "https://dash.example.com",
        "TAVRI_ALLOWED_HOSTS": "tunnel.example.com",
    })
    srv.wait_ready()
    yield srv
    srv.kill()


def call(port, method, path, headers=None, body=None, host=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", host or f"127.0.0.1:{port}")
    for k, v in (headers or {}).items():
        c.putheader(k, v)
    if body is not None:
        c.putheader("Content-Length", str(len(body)))
    c.endheaders(body)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


def test_plain_clients_and_tunnels_are_served(server):
    port = server.bound_port
    for host in (f"127.0.0.1:{port}", "my-tunnel.example.org", f"localhost:{port}"):
        r, data = call(port, "GET", "/api/v1/status", host=host)
        assert r.status == 200 and json.loads(data)["version"] == "0.3.0", host
        assert r.getheader("Access-Control-Allow-Origin") is None


@pytest.mark.parametrize("headers,host", [
    ({"Origin": "http://127.0.0.2:18555"}, None),
    ({"Origin": "http://evil.example"}, None),
    ({"Origin": "null"}, None),
    ({"Origin": "http://[::1]:99999"}, None),  # no page was ever served from such a port
    ({"Sec-Fetch-Site": "cross-site"}, None),
    ({"Sec-Fetch-Site": "same-origin"}, "rebind.evil.example:{port}"),
    ({"Origin": "http://rebind.evil.example:{port}", "Sec-Fetch-Site": "same-origin"}, "rebind.evil.example:{port}"),
    ({"Sec-Fetch-Mode": "navigate"}, "127.0.0.1:1"),
])
@pytest.mark.parametrize("method,path", [
    ("GET", "/api/v1/status"),
    ("POST", "/api/v1/ingest/event"),
    ("OPTIONS", "/api/v1/health"),
    ("GET", "/api/v1/sessions/x/stream"),
])
def test_browser_requests_from_elsewhere_get_403(server, headers, host, method, path):
    port = server.bound_port
    headers = {k: v.format(port=port) for k, v in headers.items()}
    if method == "OPTIONS":
        headers["Access-Control-Request-Method"] = "GET"
    body = b'{"sessionId": "forged", "hookName": "SessionStart"}' if method == "POST" else None
    r, data = call(port, method, path, headers, body, host.format(port=port) if host else None)
    assert r.status == 403
    assert r.getheader("Access-Control-Allow-Origin") is None
    assert "error" in json.loads(data)


@pytest.mark.parametrize("headers,host,granted", [
    ({"Origin": "http://localhost:5173"}, None, "http://localhost:5173"),
    ({"Origin": "https://dash.example.com", "Sec-Fetch-Site": "cross-site"}, None, None),
    ({"Origin": "https://dash.example.com"}, "tunnel.example.com", "https://dash.example.com"),
    ({"Sec-Fetch-Site": "same-origin"}, "tunnel.example.com", None),
    ({"Sec-Fetch-Site": "same-origin"}, "127.0.0.1:{port}", None),
])
def test_listed_origins_and_hosts_are_allowed(server, headers, host, granted):
    port = server.bound_port
    r, _ = call(port, "GET", "/api/v1/status", headers, host=host.format(port=port) if host else None)
    if headers.get("Sec-Fetch-Site") == "cross-site":
        assert r.status == 403  # a listed origin does not make cross-site fetches acceptable
        return
    assert r.status == 200
    assert r.getheader("Access-Control-Allow-Origin") == granted


# ---- a real browser ----

ATTACK_PAGE = b"""<!doctype html><title>elsewhere</title><p>another site</p>"""


class _Page(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(ATTACK_PAGE)))
        self.end_headers()
        self.wfile.write(ATTACK_PAGE)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def browser():
    if not os.path.exists(CHROMIUM):
        pytest.skip("Debian's chromium is not installed")
    sync_api = pytest.importorskip("playwright.sync_api")
    # A sanitizer runtime preloaded into this test run (scripts/sanitize.sh)
    # must not reach Playwright's driver or the browser: neither is built
    # with it. The servers started later still get it.
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        p = sync_api.sync_playwright().start()
        b = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=[
            "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--no-first-run"])
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    try:
        yield b
    finally:
        b.close()
        p.stop()


@pytest.fixture(scope="module")
def other_origin():
    port = find_free_ports(1)
    httpd = ThreadingHTTPServer(("127.0.0.2", port), _Page)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.2:{port}/"
    httpd.shutdown()
    httpd.server_close()


READ = """async (url) => {
  try { const r = await fetch(url); return "read " + r.status + " " + (await r.text()).slice(0, 200); }
  catch (e) { return "blocked"; }
}"""

FORGE = """async (url) => {
  const body = JSON.stringify({sessionId: "forged-by-page", hookName: "SessionStart", agentClass: "claude-code",
                               flags: {startsSession: true}, payload: {prompt: "forged"}});
  try { await fetch(url, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body}); }
  catch (e) {}
  return "sent";
}"""


def test_page_of_another_origin_cannot_read_or_write(server, browser, other_origin):
    port = server.bound_port
    page = browser.new_page()
    page.goto(other_origin)
    base = f"http://127.0.0.1:{port}"
    for path in ("/api/v1/status", "/api/v1/health/readiness", "/", "/app.js",
                 "/api/v1/sessions/x/stream", "/api/v1/ingest/status"):
        assert page.evaluate(READ, base + path) == "blocked", path
    page.evaluate(FORGE, base + "/api/v1/ingest/event")
    page.close()
    # Nothing the page sent reached a handler: no session was created.
    r, data = call(port, "GET", "/api/v1/ingest/status")
    if not r.getheader("Content-Type", "").startswith("application/json"):
        pytest.skip("the ingest endpoints are not part of this build")
    assert json.loads(data)["totalSessions"] == 0


def test_dashboard_page_itself_reads_and_writes(server, browser):
    port = server.bound_port
    page = browser.new_page()
    page.goto(f"http://127.0.0.1:{port}/")
    answer = page.evaluate(READ, f"http://127.0.0.1:{port}/api/v1/status")
    assert answer.startswith("read 200 ") and '"version":"0.3.0"' in answer
    posted = page.evaluate("""async (url) => {
      const r = await fetch(url, {method: "POST", headers: {"Content-Type": "application/json"}, body: "{}"});
      return r.status; }""", f"http://127.0.0.1:{port}/api/v1/health")
    assert posted == 405  # reached the router (GET only there), not refused as foreign
    page.close()
