"""Remediation end to end: the real Claude Code CLI (pinned in
tests/e2e/package.json) runs offline against the model stand-in with the
server's http hooks installed. The stand-in records every request the CLI
sends, so the tests see exactly what reached the model, and a denied Bash
call is checked by the marker file it would have created."""

import json

import pytest

from model_standin import ModelStandIn
from test_claude_cli import CLAUDE, run_claude, wait_for
from test_ingest import NO_MODEL_ENV, Client

pytestmark = pytest.mark.skipif(not CLAUDE.exists(), reason="the Claude Code CLI is not installed (scripts/install.sh)")

AWS_KEY = "AKIAIOSFODNN7EXAMPLE"
HARNESS = "tavri harness: "


def read_four_times():
    read = {"type": "tool_use", "name": "Read", "input": {"file_path": "NOTES.md"}}
    return [[read], [read], [read], [read], [{"type": "text", "text": "Done reading."}]]


def leak_then_touch(workdir):
    (workdir / "creds.env").write_text(f"AWS_ACCESS_KEY_ID={AWS_KEY}\n")
    return [
        [{"type": "tool_use", "name": "Bash", "input": {"command": "cat creds.env", "description": "print"}}],
        [{"type": "tool_use", "name": "Bash",
          "input": {"command": f"touch {workdir / 'MARKER'}", "description": "mark"}}],
        [{"type": "tool_use", "name": "Bash",
          "input": {"command": f"touch {workdir / 'MARKER2'}", "description": "mark again"}}],
        [{"type": "text", "text": "Finished."}],
    ]


class ResumingStandIn(ModelStandIn):
    """Calls `before_turn(n)` before answering the n-th assistant turn of the
    main loop (as the user resuming the session from the dashboard would)."""

    def __init__(self, script, before_turn):
        super().__init__(script)
        self.before_turn = before_turn

    def _answer(self, req):
        if req.get("tools"):
            self.before_turn(sum(1 for m in req.get("messages", []) if m.get("role") == "assistant"))
        return super()._answer(req)


def texts_in(request):
    return json.dumps(request["body"].get("messages", []))


def only_session(c):
    def ended():
        sessions = c.get("/api/v1/sessions")["sessions"]
        return sessions if sessions and sessions[0].get("status") == "completed" else None
    sessions = wait_for(ended)
    assert sessions and len(sessions) == 1, sessions
    return c.get(f"/api/v1/sessions/{sessions[0]['id']}")


def serve(start_server, free_port, tmp_home, mode):
    srv = start_server(free_port, home=tmp_home, env=NO_MODEL_ENV, hooks="http", remediation=mode)
    srv.wait_ready()
    workdir = tmp_home / "project"
    workdir.mkdir()
    (workdir / "NOTES.md").write_text("# Notes\nremember the milk\n")
    return srv, workdir, Client(srv.bound_port)


def pipeline_records(detail):
    """What the pipeline recorded, without the parts that differ by run
    (times, random checkpoint ids)."""
    p = detail["pipeline"]
    return ([(d["category"], d["severity"]) for d in p["detections"]],
            [(i["strategy"], i["action"].split(" checkpoint_id")[0]) for i in p["interventions"]])


@pytest.mark.parametrize("mode", ["observe", "advise"])
def test_rereading_a_file_gets_the_loop_nudge_in_advise_only(start_server, free_port, tmp_home, mode):
    srv, workdir, c = serve(start_server, free_port, tmp_home, mode)
    with ModelStandIn(read_four_times()) as standin:
        run_claude(tmp_home, workdir, standin, prompt="read NOTES.md a few times")
    requests = standin.main_requests()
    assert len(requests) == 5
    detail = only_session(c)
    delivered = detail["remediation"]["delivered"]
    if mode == "observe":
        assert not any(HARNESS in texts_in(r) for r in requests)
        assert detail["remediation"] == {"blocked": None, "delivered": [], "delivered_count": 0}
    else:
        # The loop is seen at the fourth read's PostToolUse (four calls, not
        # two events): the very next model request carries the nudge, the
        # earlier ones do not.
        nudge = "tavri harness: Loop detected: 'Read' called 4 times consecutively"
        assert [nudge in texts_in(r) for r in requests] == [False, False, False, False, True]
        assert "PostToolUse:Read hook additional context" in texts_in(requests[4])
        entry = next(d for d in delivered if d["strategy"] == "nudge" and d["category"] == "loop")
        assert (entry["hook"], entry["tool"], entry["kind"], entry["category"]) == \
            ("PostToolUse", "Read", "context", "loop")
        # Said once: the later reads are within the anti-nagging window.
        assert texts_in(requests[-1]).count(nudge) == 1
    # Whatever the mode, the pipeline records the same findings.
    assert ("loop", "Warning") in pipeline_records(detail)[0]
    c.close()
    assert srv.interrupt() == 0


@pytest.mark.parametrize("mode", ["observe", "enforce"])
def test_a_leaked_key_stops_the_next_bash_call_in_enforce_until_resumed(start_server, free_port, tmp_home, mode):
    srv, workdir, c = serve(start_server, free_port, tmp_home, mode)
    resumed = []

    def before_turn(n):
        # Before the third Bash call: the user resumes the session.
        if n == 2 and not resumed:
            sessions = c.get("/api/v1/sessions")["sessions"]
            resumed.append(c.post(f"/api/v1/sessions/{sessions[0]['id']}/resume", {}))

    with ResumingStandIn(leak_then_touch(workdir), before_turn) as standin:
        run_claude(tmp_home, workdir, standin, prompt="print the key, then mark the folder twice")
    requests = standin.main_requests()
    assert len(requests) == 4
    detail = only_session(c)
    kinds = [(d["kind"], d["strategy"], d["hook"]) for d in detail["remediation"]["delivered"]]
    if mode == "observe":
        assert (workdir / "MARKER").exists() and (workdir / "MARKER2").exists()
        assert not any(HARNESS in texts_in(r) for r in requests)
        assert kinds == [] and "unblocked" not in resumed[0]
    else:
        # The circuit break reaches the model with the output that held the key...
        assert "tavri harness: circuit break" in texts_in(requests[1])
        # ...the next Bash call is denied and never runs, the model hears why...
        assert not (workdir / "MARKER").exists()
        assert "tavri harness: tool call denied: circuit break" in texts_in(requests[2])
        # ...and after the resume the third one runs.
        assert resumed[0]["unblocked"] is True
        assert (workdir / "MARKER2").exists()
        assert detail["remediation"]["blocked"] is None
        assert kinds[:2] == [("context", "circuit_break", "PostToolUse"), ("deny", "circuit_break", "PreToolUse")]
        # The key itself never went back to the model from the harness.
        for r in requests:
            for line in texts_in(r).split("\\n"):
                if HARNESS in line:
                    assert AWS_KEY not in line.split(HARNESS, 1)[1]
    assert ("secret_leak", "Critical") in pipeline_records(detail)[0]
    c.close()
    assert srv.interrupt() == 0
