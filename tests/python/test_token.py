"""The install token over real HTTP: ingest and every state change need
`Authorization: Bearer <token>` (~/.tavri/token, 0600); reads stay open;
the dashboard page carries the token only to its own origin; a hook input
without a session id belongs to no session."""

import http.client
import json
import os
import re
import stat

import pytest

NO_TOKEN = {"Authorization": ""}  # send_tokens_by_default then sends none


def call(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    hdrs.update(headers or {})
    c.request(method, path, body=None if body is None else json.dumps(body), headers=hdrs)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data, dict(r.getheaders())


def envelope(session, hook, payload=None, tool=""):
    return {"agentClass": "claude-code", "sessionId": session, "agentId": "root", "hookName": hook,
            "toolName": tool, "payload": payload or {}, "timestamp": 0,
            "flags": {"startsSession": hook == "SessionStart"}}


@pytest.fixture
def served(start_server, free_port, tmp_home):
    srv = start_server(free_port, hooks="none", remediation="enforce")
    srv.wait_ready()
    return srv


def test_token_file_is_private_and_kept_across_restarts(start_server, free_port, tmp_home):
    os.umask(0o022)
    srv = start_server(free_port, hooks="none")
    srv.wait_ready()
    path = tmp_home / ".tavri" / "token"
    token = path.read_text().strip()
    assert re.fullmatch(r"[0-9a-f]{64}", token)
    if os.name == "posix":  # (file modes)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert token not in "\n".join(srv.lines + srv.err_lines)  # never printed
    assert srv.interrupt() == 0
    again = start_server(free_port, hooks="none")
    again.wait_ready()
    assert again.token == token


STATE_CHANGES = [
    ("POST", "/api/v1/ingest/event", envelope("victim", "UserPromptSubmit", {"prompt": "forged"})),
    ("POST", "/api/v1/ingest/hook", {"session_id": "victim", "hook_event_name": "UserPromptSubmit", "prompt": "x"}),
    ("POST", "/api/v1/ingest/batch", {"agentClass": "claude-code", "events": [envelope("victim", "Stop")]}),
    ("POST", "/api/v1/ingest/transcript", {"sessionId": "victim", "totalInputTokens": 999999}),
    ("POST", "/v1/logs", {"resourceLogs": []}),
    ("PUT", "/api/v1/harness", {"type": "remediation", "id": "observe"}),
    ("POST", "/api/v1/sessions/victim/resume", {}),
    ("DELETE", "/api/v1/sessions/victim", None),
    ("PUT", "/api/v1/export/configs", {}),
]


@pytest.mark.parametrize("method,path,body", STATE_CHANGES, ids=[f"{m} {p}" for m, p, _ in STATE_CHANGES])
@pytest.mark.parametrize("auth", ["none", "wrong"])
def test_state_changes_without_the_token_are_refused_with_401(served, method, path, body, auth):
    port = served.bound_port
    assert call(port, "POST", "/api/v1/ingest/event", envelope("victim", "SessionStart"))[0] == 200

    def seen():
        s = json.loads(call(port, "GET", "/api/v1/sessions/victim")[1])
        return s["event_count"], s["tokens"], s["status"]

    before = seen()
    headers = NO_TOKEN if auth == "none" else {"Authorization": "Bearer " + "0" * 64}
    status, data, head = call(port, method, path, body, headers)
    assert status == 401, data
    assert "Authorization: Bearer" in json.loads(data)["error"]
    assert head.get("WWW-Authenticate", "").startswith("Bearer")
    # Nothing changed: the session is there with the same events, the mode too.
    assert seen() == before
    assert json.loads(call(port, "GET", "/api/v1/harness")[1])["remediation"] == "enforce"


def test_a_forged_credential_under_the_victims_id_denies_nothing(served):
    """The attack of a local process: post a credential under another
    session's id so that its agent's next call is denied."""
    port = served.bound_port
    hook = {"session_id": "victim", "hook_event_name": "PreToolUse", "tool_name": "Bash",
            "tool_input": {"command": "ls"}, "tool_use_id": "t1"}
    assert call(port, "POST", "/api/v1/ingest/hook", dict(hook, hook_event_name="SessionStart"))[0] == 200
    forged = dict(hook, tool_input={"command": "echo AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"})
    assert call(port, "POST", "/api/v1/ingest/hook", forged, NO_TOKEN)[0] == 401
    status, data, _ = call(port, "POST", "/api/v1/ingest/hook", hook)
    assert status == 200 and b"deny" not in data


def test_reads_and_the_page_stay_open_and_the_page_gives_the_token_only_to_its_own_origin(served):
    port = served.bound_port
    for path in ("/api/v1/health", "/api/v1/sessions", "/api/v1/harness", "/api/v1/catalogue", "/"):
        assert call(port, "GET", path, headers=NO_TOKEN)[0] == 200, path
    meta = f'<meta name="tavri-token" content="{served.token}">'
    own = [{}, {"Origin": f"http://127.0.0.1:{port}"}, {"Sec-Fetch-Site": "same-origin"}, {"Sec-Fetch-Site": "none"}]
    for headers in own:
        status, page, head = call(port, "GET", "/", headers=dict(NO_TOKEN, **headers))
        assert status == 200 and meta in page.decode(), headers
        assert head.get("Cache-Control") == "no-store"
    # Another loopback port may read the server's answers (CORS), so the
    # page it reads carries no token; nor does one a same-site page fetched.
    foreign = [{"Origin": f"http://127.0.0.1:{port + 1}"}, {"Origin": "http://localhost:5173"},
               {"Sec-Fetch-Site": "same-site"}]
    for headers in foreign:
        status, page, _ = call(port, "GET", "/sessions", headers=dict(NO_TOKEN, **headers))
        assert status == 200 and b"tavri-token" not in page and served.token.encode() not in page, headers


def test_inputs_without_a_session_id_are_refused_not_pooled(served):
    port = served.bound_port
    for path, body in [("/api/v1/ingest/event", {"hookName": "UserPromptSubmit", "payload": {"prompt": "a"}}),
                       ("/api/v1/ingest/event", dict(envelope("", "UserPromptSubmit"))),
                       ("/api/v1/ingest/transcript", {"totalInputTokens": 5})]:
        status, data, _ = call(port, "POST", path, body)
        assert status == 400 and "names no session" in json.loads(data)["error"], (path, data)
    # The agent's own hook is never disturbed: answered empty, nothing kept.
    status, data, _ = call(port, "POST", "/api/v1/ingest/hook", {"hook_event_name": "PreToolUse", "tool_name": "Bash"})
    assert (status, json.loads(data)) == (200, {})
    status, data, _ = call(port, "POST", "/api/v1/ingest/batch", {"agentClass": "claude-code", "events": [
        {"hookName": "Stop"}, envelope("batched", "SessionStart")]})
    assert status == 200 and json.loads(data)["eventsIngested"] == 1
    ids = [s["id"] for s in json.loads(call(port, "GET", "/api/v1/sessions")[1])["sessions"]]
    assert ids == ["batched"]
