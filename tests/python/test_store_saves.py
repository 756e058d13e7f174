"""Saves of the session store through the running server: only changed
sessions are written, a failed write is logged once and leaves the file as
it was, and a session file above the size cap is skipped at start."""

import http.client
import json
import os

from test_server import get_json
from test_server_files import event, loaded_line, session, stop


def post(port, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    r = c.getresponse()
    data = json.loads(r.read())
    c.close()
    assert r.status == 200, data
    return data


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    data = json.loads(r.read())
    c.close()
    return data


def settled(sid):
    """A file the loading rules read back as it stands (status, event count
    and events all kept)."""
    return json.dumps({"id": sid, "task": "t", "status": "running", "event_count": 2,
                       "events": [event(2), event(1)]})


def prompt(port, sid, text):
    post(port, "/api/v1/ingest/event",
         {"sessionId": sid, "hookName": "UserPromptSubmit", "payload": {"prompt": text}})


def test_exit_save_rewrites_changed_sessions_only(start_server, free_port, tmp_home):
    sessions = tmp_home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    # Compact text, as the server never writes it: a rewrite is visible.
    texts = {sid: settled(sid) for sid in ("idle", "busy", "stuck")}
    for sid, text in texts.items():
        (sessions / f"{sid}.json").write_text(text)
    os.chmod(sessions / "stuck.json", 0o444)

    srv = start_server(free_port)
    srv.wait_ready()
    assert loaded_line(srv.lines) == ["Loaded 3 historical sessions"]
    prompt(srv.bound_port, "busy", "hello")
    prompt(srv.bound_port, "stuck", "hello")
    prompt(srv.bound_port, "fresh", "hello")
    # A session that could not be written makes the stop report a failure.
    assert stop(srv) != 0

    assert (sessions / "idle.json").read_text() == texts["idle"]
    busy = json.loads((sessions / "busy.json").read_text())
    assert busy["prompt_history"] == ["hello"]
    assert len(busy["events"]) == 3
    assert json.loads((sessions / "fresh.json").read_text())["prompt_history"] == ["hello"]
    # The read-only file is left alone, and the failure is logged once.
    assert (sessions / "stuck.json").read_text() == texts["stuck"]
    failures = [l for l in srv.err_lines if "Could not save session stuck" in l]
    assert len(failures) == 1, srv.err_lines
    assert not any("Could not save session" in l and "stuck" not in l for l in srv.err_lines)
    assert "Shutdown complete." not in srv.lines
    assert any(f"Could not save 1 of 3 sessions to {sessions}" in l for l in srv.err_lines), srv.err_lines


def test_an_idle_store_leaves_files_as_they_are(start_server, free_port, tmp_home):
    """Loading rules (a cancelled session comes back pending) apply when a
    file is read; a store nobody changed writes nothing at exit."""
    sessions = tmp_home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    (sessions / "settled.json").write_text(settled("settled"))
    cancelled = settled("cancelled").replace('"running"', '"cancelled"')
    (sessions / "cancelled.json").write_text(cancelled)
    srv = start_server(free_port)
    srv.wait_ready()
    assert get_json(srv.bound_port, "/api/v1/sessions/cancelled")["status"] == "pending"
    assert stop(srv) == 0
    assert (sessions / "settled.json").read_text() == settled("settled")
    assert (sessions / "cancelled.json").read_text() == cancelled


def test_session_file_above_the_cap_is_skipped_with_a_warning(start_server, free_port, tmp_home):
    sessions = tmp_home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    (sessions / "small.json").write_text(session("small", "t", [1]))
    # Valid JSON, padded past 64 MiB.
    big = sessions / "big.json"
    text = session("big", "t", [1])
    with open(big, "w") as f:
        f.write(text[:-1])
        f.write(" " * (64 * 1024 * 1024 + 1 - len(text)))
        f.write("}")
    assert big.stat().st_size == 64 * 1024 * 1024 + 1
    before = big.stat().st_mtime_ns

    srv = start_server(free_port)
    srv.wait_ready()
    assert loaded_line(srv.lines) == ["Loaded 1 historical sessions"]
    ids = [s["id"] for s in get(srv.bound_port, "/api/v1/sessions")["sessions"]]
    assert ids == ["small"]
    assert any("big.json" in l and "Skipped" in l for l in srv.err_lines), srv.err_lines
    assert stop(srv) == 0
    assert big.stat().st_size == 64 * 1024 * 1024 + 1
    assert big.stat().st_mtime_ns == before


def test_file_at_the_cap_is_loaded(start_server, free_port, tmp_home):
    sessions = tmp_home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    text = session("edge", "t", [1])
    with open(sessions / "edge.json", "w") as f:
        f.write(text[:-1])
        f.write(" " * (64 * 1024 * 1024 - len(text)))
        f.write("}")
    srv = start_server(free_port)
    srv.wait_ready(timeout=60)
    assert loaded_line(srv.lines) == ["Loaded 1 historical sessions"]
    assert stop(srv) == 0


def test_sessions_beyond_the_live_cap_rest_and_still_show_whole(start_server, free_port, tmp_home):
    """TAVRI_MAX_LIVE_SESSIONS=2: after a restart the two most recently
    active of five sessions keep their body in memory and the other three
    rest (summary only); every view of them is as before, and a new envelope
    brings a resting one back."""
    env = {"TAVRI_MAX_LIVE_SESSIONS": "2"}
    srv = start_server(free_port, env=env)
    srv.wait_ready()
    port = srv.bound_port
    sids = [f"cap-{k}" for k in range(5)]
    for sid in sids:
        for i in range(3):
            prompt(port, sid, f"{sid} prompt {i}")

    def views():
        return {sid: (get(port, f"/api/v1/sessions/{sid}/audit"), get(port, f"/api/v1/sessions/{sid}"))
                for sid in sids}

    before = views()
    listed = get(port, "/api/v1/sessions")
    assert listed["total"] == 5
    assert stop(srv) == 0

    srv = start_server(free_port, env=env)
    srv.wait_ready()
    port = srv.bound_port
    assert get(port, "/api/v1/health/readiness")["sessions"] == {"total": 5, "at_rest": 3, "live_cap": 2}
    assert views() == before  # events read from the files of the resting ones
    assert get(port, "/api/v1/sessions") == listed  # summaries only, from memory
    # The least recently active rested; a new envelope brings one back whole.
    prompt(port, "cap-0", "back again")
    assert get(port, "/api/v1/health/readiness")["sessions"]["at_rest"] == 2
    audit = get(port, "/api/v1/sessions/cap-0/audit")
    assert len(audit["events"]) == len(before["cap-0"][0]["events"]) + 1
    assert stop(srv) == 0
