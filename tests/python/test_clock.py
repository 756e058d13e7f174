"""Durations and the remediation block's cool-down against a wall clock
set forward or back while the server runs. The server process runs with a
small preloaded shim (fakeclock.c) that shifts its wall and monotonic
clocks by offsets the test writes into a file."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from api_client import Api
from conftest import find_free_ports
from test_ingest import NO_MODEL_ENV
from test_remediation import AWS_KEY, hook

DAY = 86400


@pytest.fixture
def clock(tmp_path):
    """set(wall_offset, monotonic_offset) shifts the server's clocks; env
    is what the server process needs for it."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the clock shim")
    lib = tmp_path / "fakeclock.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(lib), str(Path(__file__).with_name("fakeclock.c")),
                    "-ldl"], check=True)
    offsets = tmp_path / "clock"

    class Clock:
        env = {"FAKE_CLOCK_FILE": str(offsets),
               "LD_PRELOAD": " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(lib)) if p)}

        @staticmethod
        def set(wall, mono=0):
            tmp = offsets.with_suffix(".new")
            tmp.write_text(f"{wall} {mono}\n")
            tmp.replace(offsets)

    Clock.set(0)
    return Clock


def test_duration_is_never_negative_after_the_clock_went_back(start_server, clock):
    clock.set(DAY)  # the clock is a day fast when the session begins
    srv = start_server(find_free_ports(1), env=clock.env, hooks="none")
    api = Api(srv.wait_ready())
    api.post("/api/v1/ingest/event", {"agentClass": "claude-code", "sessionId": "ahead", "hookName": "SessionStart",
                                      "payload": {}})
    clock.set(0)  # and then put right
    r = api.get("/api/v1/sessions/ahead/analysis")
    assert (r["duration_secs"], r["duration_display"]) == (0, "0s")


def test_block_raised_while_the_clock_was_a_day_fast_lasts_ten_minutes(start_server, clock):
    clock.set(DAY)
    srv = start_server(find_free_ports(1), env={**NO_MODEL_ENV, **clock.env}, hooks="none", remediation="enforce")
    port = srv.wait_ready()

    def call(body):
        status, answer = Api(port).call("POST", "/api/v1/ingest/hook", body)  # a fresh connection each time
        assert status == 200
        return answer

    def bash_denied():
        answer = call(hook("s", "PreToolUse", "Bash", {"command": "touch marker"}))
        return answer.get("hookSpecificOutput", {}).get("permissionDecision") == "deny"

    args = {"command": f"echo AWS_ACCESS_KEY_ID={AWS_KEY}"}
    call(hook("s", "SessionStart"))
    call(hook("s", "PreToolUse", "Bash", args))
    call(hook("s", "PostToolUse", "Bash", args, {"stdout": f"AWS_ACCESS_KEY_ID={AWS_KEY}\n", "stderr": ""}))
    assert bash_denied()
    clock.set(0, 9 * 60)  # the clock put right; nine minutes pass
    assert bash_denied()
    clock.set(0, 11 * 60)  # eleven: the block is over, not a day from now
    assert not bash_denied()
