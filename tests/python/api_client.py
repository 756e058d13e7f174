"""Small JSON-over-HTTP helpers for the route tests, and a server started
once per test module (state such as API keys or registered MCP servers
accumulates within the module, so tests that need a fresh server start
their own with the start_server fixture)."""

import http.client
import json

import pytest

from conftest import ServerProcess, find_free_ports
from serverproc import auth_headers


class Api:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, raw=None, headers=None):
        """Returns (status, parsed JSON). `body` is sent as JSON, `raw` as is;
        the server's install token goes with every request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        data = raw if raw is not None else (None if body is None else json.dumps(body))
        hdrs = {"Content-Type": "application/json"} if data is not None else {}
        hdrs = auth_headers(self.port, hdrs)  # the install token; `headers` may replace it
        hdrs.update(headers or {})
        conn.request(method, path, body=data, headers=hdrs)
        r = conn.getresponse()
        payload = r.read()
        conn.close()
        return r.status, json.loads(payload)

    def ok(self, method, path, body=None, raw=None):
        status, payload = self.call(method, path, body, raw)
        assert status == 200, (method, path, status, payload)
        return payload

    def get(self, path):
        return self.ok("GET", path)

    def post(self, path, body=None, raw=None):
        return self.ok("POST", path, body, raw)

    def put(self, path, body=None, raw=None):
        return self.ok("PUT", path, body, raw)

    def delete(self, path):
        return self.ok("DELETE", path)


def assert_sorted_keys(obj):
    assert list(obj) == sorted(obj), list(obj)


def module_server(tmp_path_factory, prepare_home=None):
    """Starts the server in a fresh home (optionally filled first by
    prepare_home(home)); returns (ServerProcess, Api)."""
    home = tmp_path_factory.mktemp("home")
    if prepare_home:
        prepare_home(home)
    srv = ServerProcess(find_free_ports(1), home)
    srv.wait_ready()
    return srv, Api(srv.bound_port)


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    srv, client = module_server(tmp_path_factory)
    yield client
    srv.kill()
