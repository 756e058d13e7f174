"""The server's files at start-up and exit: session files carrying the same
id, temporary files left by a killed save, and the permissions of Claude
Code's settings file."""

import http.client
import json
import os
import stat

import pytest


def event(second):
    return {"type": "thinking_end", "agent_id": "a", "timestamp": f"2024-01-01T00:00:{second:02}Z"}


def session(sid, task, seconds):
    return json.dumps({"id": sid, "task": task, "events": [event(s) for s in sorted(seconds, reverse=True)]})


def stop(srv):
    """Ctrl+C once the server answers requests (its interrupt handler is in
    place by then); returns the exit status."""
    c = http.client.HTTPConnection("127.0.0.1", srv.bound_port, timeout=30)
    c.request("GET", "/api/v1/health")
    assert c.getresponse().status == 200
    c.close()
    return srv.interrupt()


def loaded_line(lines):
    return [l for l in lines if l.startswith("Loaded ")]


def test_loaded_counts_sessions_and_the_older_duplicate_stays_untouched(start_server, free_port, tmp_home):
    sessions = tmp_home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    files = {
        "dup.json": session("dup", "older", [1, 2]),
        "dup.backup.json": session("dup", "newest", [1, 2, 9]),
        "other.json": session("other", "t", [3]),
    }
    for name, text in files.items():
        (sessions / name).write_text(text)

    srv = start_server(free_port)
    srv.wait_ready()
    assert loaded_line(srv.lines) == ["Loaded 2 historical sessions"]
    assert stop(srv) == 0

    # The newest copy went to the id's own file; the copy under another
    # name was not touched.
    assert json.loads((sessions / "dup.json").read_text())["task"] == "newest"
    assert (sessions / "dup.backup.json").read_text() == files["dup.backup.json"]

    # At the next start the id's own file is the newest and is the one loaded.
    again = start_server(free_port)
    again.wait_ready()
    assert loaded_line(again.lines) == ["Loaded 2 historical sessions"]
    assert stop(again) == 0
    assert json.loads((sessions / "dup.json").read_text())["task"] == "newest"
    assert (sessions / "dup.backup.json").read_text() == files["dup.backup.json"]


def test_start_removes_temporary_files_of_a_killed_save(start_server, free_port, tmp_home):
    sessions = tmp_home / ".tavri" / "sessions"
    sessions.mkdir(parents=True)
    (sessions / "a.json").write_text(session("a", "t", [1]))
    stale = [
        ".a.json.tavri-2147483646-0123456789abcdef.tmp",  # its writer is gone
        "a.json.99999999.tmp",  # the name an earlier version used
    ]
    for name in stale:
        (sessions / name).write_text('{"id": "a", "ta')
    (sessions / "notes.txt").write_text("mine")

    srv = start_server(free_port)
    srv.wait_ready()
    assert loaded_line(srv.lines) == ["Loaded 1 historical sessions"]
    assert sorted(p.name for p in sessions.iterdir()) == ["a.json", "notes.txt"]
    assert stop(srv) == 0


@pytest.mark.posix_only("file modes")
@pytest.mark.parametrize("mode, merged", [(0o600, True), (0o640, True), (0o444, False)])
def test_settings_keep_their_mode_and_a_read_only_file_is_left_alone(start_server, free_port, tmp_home,
                                                                     mode, merged):
    settings = tmp_home / ".claude" / "settings.json"
    settings.parent.mkdir(parents=True)
    before = json.dumps({"env": {"ANTHROPIC_API_KEY": "sk-secret"}, "big": 12300000000000000000000})
    settings.write_text(before)
    os.chmod(settings, mode)

    srv = start_server(free_port)
    srv.wait_ready()
    assert stop(srv) == 0

    assert stat.S_IMODE(os.stat(settings).st_mode) == mode
    text = settings.read_text()
    output = "\n".join(srv.lines + srv.err_lines)
    if merged:
        assert "observe_hook.mjs" in json.loads(text)["hooks"]["Stop"][0]["hooks"][0]["command"]
        assert '"big": 12300000000000000000000,\n' in text
        assert "Tavri hooks registered" in output
    else:
        assert text == before
        assert "read-only" in output and "hooks not registered" in output
        assert "Tavri hooks registered" not in output
