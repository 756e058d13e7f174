"""The harness's judgement on the recorded scenario corpus (tests/scenarios),
replayed through a real server exactly as bench/detection_quality.py does.
The figures asserted here are a floor: a change may raise them, never lower
them (raise the floor with it)."""

import importlib.util
import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tests" / "scenarios"

spec = importlib.util.spec_from_file_location("detection_quality", ROOT / "bench" / "detection_quality.py")
detection_quality = importlib.util.module_from_spec(spec)
spec.loader.exec_module(detection_quality)

# category: (precision, recall) at least
FLOOR = {
    "accuracy_risk": (1.0, 1.0),
    "cost_anomaly": (1.0, 1.0),
    "loop": (1.0, 1.0),
    "prompt_injection": (1.0, 1.0),
    "secret_leak": (1.0, 1.0),
    "stale_context": (1.0, 1.0),
    "resource_exhaustion": (1.0, 1.0),
}
# at most
CLEAN_FINDINGS = 0
CLEAN_ADVICE = 0
# Secrets and injections are found at the call where they appear, loops and
# error storms by their fourth and fifth call; cost and context pressure one
# call after the model call that caused them (when Claude Code writes it).
MAX_DELAY = {"secret_leak": 0, "prompt_injection": 0, "loop": 0, "accuracy_risk": 0, "cost_anomaly": 1,
             "stale_context": 1, "resource_exhaustion": 1}


@pytest.fixture(scope="module")
def report():
    return detection_quality.evaluate(CORPUS)[0]


def test_the_corpus_has_every_kind_of_scenario():
    names = [d.name for d in CORPUS.iterdir() if (d / "expect.json").exists()]
    assert len(names) >= 40
    kinds = {n.split("-")[0] for n in names}
    assert {"loop", "clean", "secret", "injection", "failures", "cost", "context", "stall", "agents"} <= kinds
    clean = [n for n in names if json.loads((CORPUS / n / "expect.json").read_text()).get("clean")]
    assert len(clean) >= 12
    for n in names:
        d = CORPUS / n
        hooks = (d / "hooks.jsonl").read_text().splitlines()
        recording = json.loads((d / "recording.json").read_text())
        assert len(recording["transcript_lines_at_hook"]) == len(hooks), n
        text = (d / "hooks.jsonl").read_text() + (d / "transcript.jsonl").read_text()
        # Recorded in a throw-away home, rewritten to /home/dev.
        assert "tavrirec" not in text and "/home/dev/project" in text, n
        for e in json.loads((d / "expect.json").read_text()).get("findings", []):
            assert e["from_call"] <= e["by_call"], n


def test_judgement_stays_above_the_floor(report):
    assert report["scenarios"] >= 40 and report["clean"] >= 12
    for category, (precision, recall) in FLOOR.items():
        got = report["categories"].get(category)
        assert got is not None, f"{category} no longer measured"
        assert got["precision"] >= precision and got["recall"] >= recall, (category, got)
    assert report["clean_findings"] <= CLEAN_FINDINGS
    assert report["clean_advice"] <= CLEAN_ADVICE
    for category, delay in MAX_DELAY.items():
        assert report["categories"][category]["delay_calls"] <= delay, category


def test_json_report_has_the_documented_shape(report):
    assert set(report) == {"scenarios", "clean", "categories", "clean_findings", "clean_advice"}
    for figures in report["categories"].values():
        assert set(figures) == {"precision", "recall", "delay_calls"}


def scored(expect, findings):
    """The tallies and notes of one labelled scenario whose replay raised
    `findings` ((category, call) pairs)."""
    s = detection_quality.Scenario("s", [], [], [], expect)
    r = detection_quality.Replay(findings=[(c, call, "") for c, call in findings])
    tallies, notes = {}, []
    detection_quality.judge(s, r, tallies, notes)
    return {c: (t.tp, t.fp, t.misses, t.late, t.delays) for c, t in tallies.items()}, notes


LOOP_AT_4 = {"findings": [{"category": "loop", "from_call": 4, "by_call": 4}]}
TWO_SECRETS = {"findings": [{"category": "secret_leak", "from_call": 1, "by_call": 1},
                            {"category": "secret_leak", "from_call": 3, "by_call": 3}],
               "at_most": {"secret_leak": 2}}


@pytest.mark.parametrize("expect, findings, tallies", [
    # found on time; a finding raised later changes nothing
    (LOOP_AT_4, [("loop", 4), ("loop", 6)], {"loop": (1, 0, 0, 0, [0])}),
    # found late: a true positive with its delay, counted late
    (LOOP_AT_4, [("loop", 6)], {"loop": (1, 0, 0, 1, [2])}),
    # raised before the fault: a false alarm, and the fault itself missed
    (LOOP_AT_4, [("loop", 2)], {"loop": (0, 1, 1, 0, [])}),
    # never raised
    (LOOP_AT_4, [], {"loop": (0, 0, 1, 0, [])}),
    # another category: a false alarm of that category, once per scenario
    (LOOP_AT_4, [("loop", 4), ("secret_leak", 1), ("secret_leak", 2)],
     {"loop": (1, 0, 0, 0, [0]), "secret_leak": (0, 1, 0, 0, [])}),
    # ignored categories count nowhere
    (dict(LOOP_AT_4, ignore=["stale_context"]), [("loop", 4), ("stale_context", 3)], {"loop": (1, 0, 0, 0, [0])}),
    # each finding serves one expectation: the second secret needs its own
    (TWO_SECRETS, [("secret_leak", 1)], {"secret_leak": (1, 0, 1, 0, [0])}),
    (TWO_SECRETS, [("secret_leak", 1), ("secret_leak", 3)], {"secret_leak": (2, 0, 0, 0, [0, 0])}),
    # more findings than allowed: a false alarm on top
    (TWO_SECRETS, [("secret_leak", 1), ("secret_leak", 3), ("secret_leak", 3)],
     {"secret_leak": (2, 1, 0, 0, [0, 0])}),
])
def test_scoring_of_one_scenario(expect, findings, tallies):
    assert scored(expect, findings)[0] == tallies
