"""What the agent's own telemetry adds to a session's analysis view, in
Chromium against the real server: the model requests the Claude Code CLI
reported (recorded bodies, tests/fixtures/otlp/), the cost it computed and
its subagents."""

import pathlib
import urllib.request

import pytest

from test_dashboard import ServerProcess, browser, find_free_ports, http_json, pytestmark, wait_loaded  # noqa: F401

OTLP = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "otlp"


def post_otlp(base, name):
    req = urllib.request.Request(base + "/v1/logs", data=(OTLP / name).read_bytes(), method="POST",
                                 headers={"Content-Type": "application/x-protobuf"})
    with urllib.request.urlopen(req, timeout=30) as r:
        assert r.status == 200


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = ServerProcess(find_free_ports(1), tmp_path_factory.mktemp("telemetry-home"))
    try:
        srv.wait_ready()
        for name in ("session-logs.pb", "subagent-logs.pb"):
            post_otlp(srv.url, name)
        yield srv
    finally:
        srv.kill()


def analysis_of(srv, pick):
    sessions = http_json(srv.url, "/api/v1/sessions")["sessions"]
    for s in sessions:
        a = http_json(srv.url, f"/api/v1/sessions/{s['id']}/analysis")
        if pick(a):
            return s["id"], a
    raise AssertionError("no such session")


def test_model_requests_and_telemetry_cost_are_shown(browser, server):
    sid, a = analysis_of(server, lambda a: a["telemetry"] and not a["subagents"])
    assert a["telemetry"]["api_requests"] == 3
    page = browser.page()
    page.goto(f"{server.url}/#/session/{sid}/overview")
    wait_loaded(page)
    card = page.locator("section.card", has_text="Model Requests")
    assert card.count() == 1
    assert card.locator("tbody tr").count() == 3
    assert "3 request(s), 0 error(s) · $0.0169" in card.inner_text()
    assert page.locator(".stat-card", has_text="Cost (Claude Code telemetry)").inner_text().startswith("$0.0169")
    page.context.close()


def test_subagents_are_listed(browser, server):
    sid, a = analysis_of(server, lambda a: a["subagents"])
    page = browser.page()
    page.goto(f"{server.url}/#/session/{sid}/overview")
    wait_loaded(page)
    card = page.locator("section.card", has_text="Subagents")
    assert card.locator("tbody tr").count() == len(a["subagents"])
    agent_type = a["subagents"][0]["agent_type"]
    if agent_type:
        assert agent_type in card.inner_text()
    page.context.close()
