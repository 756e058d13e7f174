"""Live remediation in the dashboard (real Chromium against the real server
in enforce mode): the mode selector on the Settings page, and the session's
delivered interventions with the control that lifts a block."""

import pytest

from test_dashboard import (ServerProcess, browser, content_text, find_free_ports, go, http_json,  # noqa: F401
                            eventually, open_analysis, open_tab, page, pytestmark)

SESSION = "remed000-aaaa-bbbb-cccc-000000000001"
AWS_KEY = "AKIAIOSFODNN7EXAMPLE"


def hook(name, **extra):
    return dict({"session_id": SESSION, "hook_event_name": name, "cwd": "/home/dev/project",
                 "transcript_path": ""}, **extra)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """Enforce mode, one session blocked by the key its Bash call printed."""
    home = tmp_path_factory.mktemp("remed-home")
    srv = ServerProcess(find_free_ports(1), home, remediation="enforce")
    try:
        srv.wait_ready()
        cmd = {"command": "cat creds.env"}
        for body in (hook("SessionStart", source="startup"),
                     hook("UserPromptSubmit", prompt="print the key"),
                     hook("PreToolUse", tool_name="Bash", tool_input=cmd),
                     hook("PostToolUse", tool_name="Bash", tool_input=cmd, tool_response={"stdout": AWS_KEY}),
                     hook("PreToolUse", tool_name="Bash", tool_input={"command": "touch x"})):
            http_json(srv.url, "/api/v1/ingest/hook", "POST", body)
        yield srv
    finally:
        srv.kill()


def test_settings_mode_selector_changes_the_server_mode(page, server):
    harness = lambda: http_json(server.url, "/api/v1/harness")  # noqa: E731
    page.goto(server.url)
    go(page, "settings")
    assert page.input_value("#cfg-remediation") == "enforce"
    page.select_option("#cfg-remediation", "advise")
    assert eventually(lambda: harness()["remediation"] == "advise")
    go(page, "settings")
    assert page.input_value("#cfg-remediation") == "advise"
    # Dry run forces observe, and the page says so.
    page.uncheck("#cfg-intervention")
    assert eventually(lambda: harness()["remediation_effective"] == "observe")
    go(page, "settings")
    assert "Dry run is on" in page.inner_text("#remediation-note")
    page.check("#cfg-intervention")
    page.select_option("#cfg-remediation", "enforce")
    assert eventually(lambda: harness()["remediation_effective"] == "enforce")
    assert page.problems == []


def test_session_shows_what_was_delivered_and_resume_lifts_the_block(page, server):
    page.goto(server.url)
    open_analysis(page, SESSION)
    open_tab(page, "detections")
    listed = page.inner_text("#delivered-list")
    assert "circuit_break" in listed and "PostToolUse:Bash" in listed and "PreToolUse:Bash" in listed
    assert "tavri harness: tool call denied: circuit break" in listed
    assert AWS_KEY not in content_text(page)
    assert "Tool calls blocked" in page.inner_text("#remediation-block")

    page.click("#resume-session")
    page.wait_for_selector("#remediation-block", state="detached")
    assert http_json(server.url, f"/api/v1/sessions/{SESSION}")["remediation"]["blocked"] is None
    assert page.problems == []
