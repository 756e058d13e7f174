"""The MCP routes over real HTTP: the in-memory server registry, the start
acknowledgements with their 16-bit port rule, and the fixed catalogues."""

import pytest

from api_client import Api, api, assert_sorted_keys  # noqa: F401 (fixture)


def test_registry_grows_without_duplicate_check(start_server, free_port):
    srv = start_server(free_port)
    srv.wait_ready()
    fresh = Api(srv.bound_port)
    assert fresh.get("/api/v1/mcp/servers") == {"servers": [], "count": 0}
    assert fresh.post("/api/v1/mcp/servers", {}) == {"added": "unnamed", "count": 1}
    assert fresh.post("/api/v1/mcp/servers", {}) == {"added": "unnamed", "count": 2}
    assert fresh.post("/api/v1/mcp/servers", {"name": "fs", "transport": "sse", "endpoint": "http://x/sse"}) == {
        "added": "fs", "count": 3}
    # Members of the wrong type take their defaults.
    assert fresh.post("/api/v1/mcp/servers", {"name": 5, "transport": ["x"], "endpoint": None})["added"] == "unnamed"
    listing = fresh.get("/api/v1/mcp/servers")
    assert listing["count"] == 4
    assert listing["servers"] == [
        {"name": "unnamed", "transport": "stdio", "endpoint": ""},
        {"name": "unnamed", "transport": "stdio", "endpoint": ""},
        {"name": "fs", "transport": "sse", "endpoint": "http://x/sse"},
        {"name": "unnamed", "transport": "stdio", "endpoint": ""},
    ]
    assert list(listing["servers"][2]) == ["name", "transport", "endpoint"]
    # Removal is acknowledged only.
    assert fresh.delete("/api/v1/mcp/servers/fs") == {"removed": "fs"}
    assert fresh.delete("/api/v1/mcp/servers/x") == {"removed": "x"}
    assert fresh.get("/api/v1/mcp/servers") == listing


@pytest.mark.parametrize("raw,port", [
    ('{"port": 70000}', 4464),
    ('{"port": 65536}', 0),
    ('{"port": 8080}', 8080),
    ('{"port": 0}', 0),
    ('{"port": -1}', 9100),
    ('{"port": 80.5}', 9100),
    ('{"port": 8080.0}', 9100),
    ('{"port": "8080"}', 9100),
    ('{"port": null}', 9100),
    ('{"port": 18446744073709551615}', 65535),
    ('{"port": 1e40}', 9100),
    ('{}', 9100),
    ('[70000]', 9100),
])
def test_start_port_rule(api, raw, port):
    assert api.post("/api/v1/mcp/gateway", raw=raw) == {"gateway": "started", "port": port}
    assert api.post("/api/v1/mcp/server", raw=raw) == {"mcp_server": "started", "port": port}


def test_status_stays_not_started(api):
    api.post("/api/v1/mcp/gateway", {"port": 9000})
    api.post("/api/v1/mcp/server", {"port": 9001})
    assert api.get("/api/v1/mcp/gateway") == {"gateway": "not_started", "port": 0, "upstream_count": 0}
    assert api.get("/api/v1/mcp/server") == {"mcp_server": "not_started", "port": 0}
    assert api.get("/api/v1/mcp/discover") == {"discovered": [], "count": 0}


def test_catalogues(api):
    tools = api.get("/api/v1/mcp/server/tools")["tools"]
    assert [t["name"] for t in tools] == ["tavri.run_agent", "tavri.pause_session", "tavri.resume_session",
                                          "tavri.explain_session"]
    assert tools[0] == {"name": "tavri.run_agent", "description": "Start agent with Tavri harness"}
    res = api.get("/api/v1/mcp/server/resources")["resources"]
    assert [r["uri"] for r in res] == ["tavri://sessions", "tavri://sessions/{id}/health",
                                       "tavri://sessions/{id}/audit", "tavri://sessions/{id}/interventions",
                                       "tavri://detectors", "tavri://strategies"]
    assert res[3] == {"uri": "tavri://sessions/{id}/interventions", "description": "Intervention history"}


@pytest.mark.parametrize("path", ["/api/v1/mcp/servers", "/api/v1/mcp/gateway", "/api/v1/mcp/server"])
def test_post_needs_a_json_body(api, path):
    for raw in ["", "port=1"]:
        status, payload = api.call("POST", path, raw=raw)
        assert status == 400 and "error" in payload
