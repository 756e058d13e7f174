"""The scenario recorder against the pinned Claude Code CLI: recording a
scenario again gives the hook sequence stored in the corpus, and the model
stand-in's scripted API errors, token usage, subagents and follow-up
prompts reach the CLI as written."""

import importlib.util
import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CLAUDE = ROOT / "tests" / "e2e" / "node_modules" / ".bin" / "claude"
pytestmark = pytest.mark.skipif(not CLAUDE.exists(), reason="the Claude Code CLI is not installed (scripts/install.sh)")

spec = importlib.util.spec_from_file_location("record_scenario", ROOT / "scripts" / "record_scenario.py")
recorder = importlib.util.module_from_spec(spec)
spec.loader.exec_module(recorder)


def sequence(folder):
    out = []
    for line in (folder / "hooks.jsonl").read_text().splitlines():
        d = json.loads(line)
        out.append((d["hook_event_name"], d.get("tool_name"), "agent_id" in d))
    return out


def transcript_records(folder, kind):
    return [r for r in map(json.loads, (folder / "transcript.jsonl").read_text().splitlines())
            if r.get("type") == kind]


@pytest.mark.parametrize("name", ["clean-api-retries", "agents-several", "context-near-limit-compaction"])
def test_recording_again_gives_the_stored_session(tmp_path, name):
    stored = recorder.SCENARIOS / name
    recorder.record(name, tmp_path, "test")
    assert sequence(tmp_path) == sequence(stored)
    text = (tmp_path / "hooks.jsonl").read_text() + (tmp_path / "transcript.jsonl").read_text()
    assert "tavrirec" not in text and '"cwd":"/home/dev/project"' in text
    lines = json.loads((tmp_path / "recording.json").read_text())["transcript_lines_at_hook"]
    assert len(lines) == len(sequence(tmp_path)) and lines == sorted(lines)

    if name == "clean-api-retries":
        # 429 then 529 before the first answer, 529 before the second.
        errors = [r["error"]["message"][:3] for r in transcript_records(tmp_path, "system")
                  if r.get("subtype") == "api_error"]
        assert errors == ["429", "529", "529"]
    if name == "agents-several":
        starts = [l for l in (tmp_path / "hooks.jsonl").read_text().splitlines() if '"SubagentStart"' in l]
        assert len(starts) == 2
    if name == "context-near-limit-compaction":
        usage = [r["message"]["usage"]["input_tokens"] for r in transcript_records(tmp_path, "assistant")]
        assert usage[:3] == [120000, 196000, 197000]
        compact = [json.loads(l) for l in (tmp_path / "hooks.jsonl").read_text().splitlines() if "Compact" in l]
        assert [(c["hook_event_name"], c["trigger"]) for c in compact] == [("PreCompact", "manual"),
                                                                           ("PostCompact", "manual")]
