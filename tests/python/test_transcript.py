"""Exact usage from Claude Code's own transcript over real HTTP: the captured
hook inputs of a session with their transcript_path pointing into the
temporary home's .claude/projects, a transcript that grows between Stop
hooks, the batch endpoint, refused paths, and the cursor kept across a
restart of the server."""

import json
import os
import shutil
import time
from pathlib import Path

import pytest

from conftest import ServerProcess
from test_ingest import NO_MODEL_ENV, Client, captured_inputs, envelope, saved_session, started

FIXTURE = Path(__file__).resolve().parents[1] / "fixtures" / "claude-code-transcript.jsonl"
FIXTURE_COST = 0.016919999999999998
ESTIMATED = "estimated (heuristic — use transcript hook for precision)"


def first_session_inputs(home):
    """The first captured session, with its paths rewritten into `home`."""
    inputs = captured_inputs()
    sid = inputs[0]["session_id"]
    out = []
    for i in inputs:
        if i["session_id"] != sid:
            continue
        i = dict(i, transcript_path=i["transcript_path"].replace("/home/dev", str(home)))
        out.append(i)
    return sid, out


def place_transcript(home, path_text):
    path = Path(path_text)
    assert str(path).startswith(str(home / ".claude" / "projects"))
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(FIXTURE, path)
    return path


def assistant_line(msg_id, inp, out, model="claude-sonnet-4-5"):
    return json.dumps({"type": "assistant", "uuid": "u-" + msg_id,
                       "message": {"id": msg_id, "model": model, "role": "assistant",
                                   "usage": {"input_tokens": inp, "output_tokens": out,
                                             "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}}}) + "\n"


def stop(sid, path):
    return envelope({"session_id": sid, "transcript_path": str(path), "hook_event_name": "Stop", "cwd": "/"})


def test_captured_session_gets_exact_tokens_and_the_cli_cost(start_server, free_port, tmp_home):
    sid, inputs = first_session_inputs(tmp_home)
    transcript = place_transcript(tmp_home, inputs[0]["transcript_path"])
    srv, c = started(start_server, free_port)
    for i in inputs:
        c.event(envelope(i))

    detail = c.get(f"/api/v1/sessions/{sid}")
    assert detail["status"] == "completed"
    # Without telemetry the cost is the CLI's own account from its transcript.
    assert detail["tokens"] == {"cache_read_tokens": 0, "cache_write_tokens": 0, "data_source": "transcript",
                                "cost_source": "transcript", "cost_usd": FIXTURE_COST,
                                "input_tokens": 3600, "output_tokens": 126, "total_tokens": 3726}
    t = detail["transcript"]
    assert t["cli_cost_usd"] == FIXTURE_COST
    assert t["cli_model_usage"]["claude-opus-5-5"]["outputTokens"] == 126
    assert t["messages_counted"] == 3 and t["bytes_read"] == transcript.stat().st_size
    assert t["path"] == str(transcript.resolve())

    report = c.get(f"/api/v1/sessions/{sid}/analysis")
    tokens = report["token_analysis"]
    assert (tokens["input_tokens"], tokens["output_tokens"]) == (3600, 126)
    assert tokens["is_estimated"] is False and tokens["data_source"] == "transcript"
    assert tokens["cli_cost_usd"] == FIXTURE_COST
    assert tokens["cli_model_usage"]["claude-opus-5-5"]["costUSD"] == FIXTURE_COST
    assert report["model"] == "claude-sonnet-4-5" and report["model_family"] == "Claude Sonnet"
    # Stop and SessionEnd both read; the usage is stored once, before the completion.
    usage = [e for e in report["event_log"] if e["type"] == "token_usage"]
    assert len(usage) == 1 and usage[0]["total"] == 3726
    assert [g["count"] for g in report["hook_trace"] if g["hook"] == "Transcript"] == [1]
    listed = c.get("/api/v1/sessions")["sessions"][0]
    assert listed["total_tokens"] == 3726

    # More of the session is appended (a repeated id among it): only new messages count.
    with transcript.open("a") as f:
        f.write(assistant_line("msg_11", 500, 50) + assistant_line("msg_11", 500, 50) + assistant_line("msg_7", 1, 1))
    c.event(stop(sid, transcript))
    assert c.get(f"/api/v1/sessions/{sid}")["tokens"]["input_tokens"] == 4100

    f = saved_session(srv, tmp_home, sid)
    assert (f["total_input_tokens"], f["total_output_tokens"]) == (4100, 176)
    assert "estimated" not in f["stop_reason"]
    assert f["tokens_from_transcript"] is True
    assert sorted(f["transcript"]["message_ids"]) == ["msg_10", "msg_11", "msg_7", "msg_9"]

    # After a restart the cursor and ids come back: nothing is counted twice,
    # not even when the file is rewritten from the start.
    srv2 = start_server(free_port, env=NO_MODEL_ENV)
    srv2.wait_ready()
    c2 = Client(srv2.bound_port)
    c2.event(stop(sid, transcript))
    shutil.copyfile(FIXTURE, transcript)  # shorter than what was read
    c2.event(stop(sid, transcript))
    assert c2.get(f"/api/v1/sessions/{sid}")["tokens"]["input_tokens"] == 4100
    c2.close()


def test_batch_endpoint_reads_the_transcript_too(start_server, free_port, tmp_home):
    sid, inputs = first_session_inputs(tmp_home)
    place_transcript(tmp_home, inputs[0]["transcript_path"])
    srv, c = started(start_server, free_port)
    answer = c.post("/api/v1/ingest/batch", {"agentClass": "claude-code",
                                             "events": [envelope(i) for i in inputs]})
    assert answer["eventsIngested"] == len(inputs)
    report = c.get(f"/api/v1/sessions/{sid}/analysis")
    assert report["token_analysis"]["input_tokens"] == 3600
    # The batch endpoint records hook names: the usage shows as the transcript hook.
    assert [g["count"] for g in report["hook_trace"] if g["hook"] == "Transcript"] == [1]


@pytest.mark.posix_only("symbolic links (a privilege on Windows)")
def test_refused_paths_leave_the_estimate_and_are_logged_once(start_server, free_port, tmp_home, tmp_path):
    projects = tmp_home / ".claude" / "projects" / "p"
    projects.mkdir(parents=True)
    outside = tmp_path / "outside.jsonl"
    shutil.copyfile(FIXTURE, outside)
    os.symlink(outside, projects / "link.jsonl")
    (projects / "dir.jsonl").mkdir()
    big = projects / "big.jsonl"
    with big.open("wb") as f:
        f.truncate(200 << 20)  # sparse: 200 MiB without a line break

    srv, c = started(start_server, free_port)
    cases = {"outside": outside, "link": projects / "link.jsonl", "dir": projects / "dir.jsonl", "big": big}
    for sid, path in cases.items():
        c.event(stop(sid, path))
        c.event(stop(sid, path))
    for sid in ("outside", "link", "dir"):
        d = c.get(f"/api/v1/sessions/{sid}")
        assert d["transcript"] is None and d["tokens"]["data_source"] == ESTIMATED, sid
    # The huge file is readable: walked in the background in bounded reads
    # (the Stop answers did not wait for it), at most 128 MiB for one hook,
    # the next hook going on; nothing in it counts, and the session is not
    # given an estimate meanwhile.
    deadline = time.monotonic() + 60
    while True:
        d = c.get("/api/v1/sessions/big")
        if d["transcript"]["bytes_read"] == 200 << 20 or time.monotonic() > deadline:
            break
        if d["transcript"]["bytes_read"] == 128 << 20:
            c.event(stop("big", big))  # the rest waits for a hook
        time.sleep(0.1)
    assert d["transcript"]["bytes_read"] == 200 << 20 and d["transcript"]["messages_counted"] == 0
    assert d["tokens"]["input_tokens"] == 0 and d["status"] == "completed"
    assert srv.interrupt() == 0
    refused = [l for l in srv.err_lines + srv.lines if "Transcript ignored" in l]
    assert len(refused) == 3, refused  # once per path, though each was sent twice
    assert any(str(outside) in l for l in refused)
