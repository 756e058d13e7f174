"""Detection quality on the labelled scenario corpus (tests/scenarios).

Every scenario is a real Claude Code CLI session recorded offline
(scripts/record_scenario.py): the hook inputs as the CLI sent them, the
transcript it wrote, and a hand-written label (expect.json). This script
starts the real dashboard server (temporary home, http hooks, remediation
"advise") and replays each scenario through the native hook route
POST /api/v1/ingest/hook, one hook input after the other. The transcript
is placed under <home>/.claude/projects and grows as it did while the CLI
ran, so the server's transcript reader sees what it would have seen. After
every hook input the session's findings are read back, so each finding is
known with the tool call at which it appeared (calls are counted by
PreToolUse; a finding raised before the first call is at call 0).

Label (expect.json):
    {"clean": true}                      nothing may be found, nothing advised
    {"findings": [{"category": "loop", "from_call": 4, "by_call": 4}, ...],
     "ignore": ["stale_context"],        categories that may or may not appear
     "at_most": {"secret_leak": 1},      more findings of it are false alarms
     "health_stays": true}               the fault is not the agent's: health may stay at 100

Scoring, per category: an expected finding is found (a true positive)
when a finding of its category appears at or after `from_call`; each
finding serves one expectation. Its delay is the call it appeared at
minus `from_call`; after `by_call` it also counts as late. An expected
finding never raised is a miss. A false positive is a scenario in which a
category appears that is neither expected nor ignored, appears before the
fault it belongs to (`from_call`), or appears more often than `at_most`
allows; each category counts at most once per scenario.

    python bench/detection_quality.py            # the table
    python bench/detection_quality.py --json     # one JSON object
    python bench/detection_quality.py --verbose  # also every scenario's findings

Needs the installed package (bash scripts/install.sh).
"""

import argparse
import json
import os
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT / "tests" / "scenarios"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from serverproc import NO_MODEL_ENV, Client, running_server  # noqa: E402,F401  (NO_MODEL_ENV: re-exported)

DEV_HOME = "/home/dev"
HOOK_ROUTE = "/api/v1/ingest/hook"


@dataclass
class Scenario:
    name: str
    hooks: list            # the recorded hook inputs, one text each
    transcript: list       # the recorded transcript, one line each (with its line break)
    lines_at_hook: list    # transcript lines that existed when each hook input arrived
    expect: dict

    @property
    def clean(self):
        return bool(self.expect.get("clean"))


@dataclass
class Replay:
    """What the server made of one scenario."""
    findings: list = field(default_factory=list)   # (category, call, description), in order
    advice: list = field(default_factory=list)     # (call, text) of every hook answer that said something
    calls: int = 0
    delivered: int = 0                             # the session's count of delivered interventions
    health: float = 1.0                            # the session's overall health score at the end


def load_corpus(corpus=CORPUS):
    out = []
    for d in sorted(p for p in Path(corpus).iterdir() if (p / "expect.json").exists()):
        hooks = [l for l in (d / "hooks.jsonl").read_text().splitlines() if l.strip()]
        transcript = (d / "transcript.jsonl").read_text().splitlines(keepends=True)
        recording = json.loads((d / "recording.json").read_text())
        out.append(Scenario(d.name, hooks, transcript, recording["transcript_lines_at_hook"],
                            json.loads((d / "expect.json").read_text())))
    return out


def post_hook(client, text):
    """Posts one hook input to the native hook route; the hook answer."""
    return client.post(HOOK_ROUTE, text)


def advice_texts(answer):
    out = (answer or {}).get("hookSpecificOutput") or {}
    return [t for t in (out.get("additionalContext"), out.get("permissionDecisionReason")) if t]


def replay(client, home, scenario, on_answer=None, on_session=None):
    """Replays one scenario through the server. `on_answer(answer)` sees
    every hook answer; `on_session(session_id)` is called once the first
    hook input has created the session."""
    result = Replay()
    hooks = [h.replace(DEV_HOME, str(home)) for h in scenario.hooks]
    first = json.loads(hooks[0])
    session = first["session_id"]
    transcript = Path(first["transcript_path"])
    transcript.parent.mkdir(parents=True, exist_ok=True)
    lines = [l.replace(DEV_HOME, str(home)) for l in scenario.transcript]
    written = -1
    seen = 0
    for text, upto in zip(hooks, scenario.lines_at_hook):
        if upto != written:
            transcript.write_text("".join(lines[:upto]))
            written = upto
        if json.loads(text).get("hook_event_name") == "PreToolUse":
            result.calls += 1
        answer = post_hook(client, text)
        if on_answer:
            on_answer(answer)
        if on_session and text is hooks[0]:
            on_session(session)
        for t in advice_texts(answer):
            result.advice.append((result.calls, t))
        detections = client.get(f"/api/v1/sessions/{session}")["pipeline"]["detections"]
        for d in detections[seen:]:
            result.findings.append((d.get("category"), result.calls, d.get("description", "")))
        seen = len(detections)
    detail = client.get(f"/api/v1/sessions/{session}")
    result.delivered = detail["remediation"]["delivered_count"]
    result.health = (detail.get("health_score") or {}).get("overall", 1.0)
    return result


@dataclass
class Tally:
    scenarios: int = 0
    tp: int = 0
    fp: int = 0
    misses: int = 0
    late: int = 0
    delays: list = field(default_factory=list)

    def precision(self):
        return self.tp / (self.tp + self.fp) if self.tp + self.fp else 0.0

    def recall(self):
        return self.tp / (self.tp + self.misses) if self.tp + self.misses else 1.0

    def delay(self):
        return statistics.median(self.delays) if self.delays else None


def judge(scenario, replayed, tallies, notes):
    """Scores one scenario into the per-category tallies; returns its lines
    of explanation."""
    expected = sorted(scenario.expect.get("findings", []), key=lambda e: e["from_call"])
    ignore = set(scenario.expect.get("ignore", []))
    at_most = scenario.expect.get("at_most", {})
    found = [(c, call) for c, call, _ in replayed.findings]
    used = [False] * len(found)
    false_cats = set()
    for cat in {e["category"] for e in expected}:
        tallies.setdefault(cat, Tally()).scenarios += 1
    for e in expected:
        tally = tallies[e["category"]]
        hit = next((i for i, (c, call) in enumerate(found)
                    if not used[i] and c == e["category"] and call >= e["from_call"]), None)
        if hit is None:
            tally.misses += 1
            notes.append(f"miss {e['category']} (fault at call {e['from_call']})")
            continue
        used[hit] = True
        tally.tp += 1
        call = found[hit][1]
        tally.delays.append(call - e["from_call"])
        if call > e["by_call"]:
            tally.late += 1
            notes.append(f"late {e['category']}: at call {call}, due by {e['by_call']}")
    first_fault = {}
    for e in expected:
        first_fault.setdefault(e["category"], e["from_call"])
    for cat, call in found:
        if cat in ignore:
            continue
        if cat not in first_fault:
            false_cats.add(cat)
            notes.append(f"false {cat} at call {call}")
        elif call < first_fault[cat]:
            false_cats.add(cat)
            notes.append(f"early {cat} at call {call}, before the fault at call {first_fault[cat]}")
    for cat, limit in at_most.items():
        n = sum(1 for c, _ in found if c == cat)
        if n > limit:
            false_cats.add(cat)
            notes.append(f"{n} findings of {cat}, at most {limit} expected")
    for cat in false_cats:
        tallies.setdefault(cat, Tally()).fp += 1


def evaluate(corpus=CORPUS, progress=None):
    """Replays the whole corpus through a fresh server. Returns (report,
    per-scenario details)."""
    scenarios = load_corpus(corpus)
    details = []
    with running_server(hooks="http", remediation="advise", prefix="tavri-quality-") as server:
        client = Client(server.bound_port)
        for s in scenarios:
            r = replay(client, Path(server.home), s)
            details.append((s, r))
            if progress:
                progress(s, r)
        client.close()
    tallies = {}
    explained = {}
    clean_findings = clean_advice = 0
    for s, r in details:
        notes = []
        if s.clean:
            clean_findings += len(r.findings)
            clean_advice += len(r.advice)
            for cat in {c for c, _, _ in r.findings}:
                tallies.setdefault(cat, Tally()).fp += 1
            notes += [f"false {cat} at call {call}" for cat, call, _ in r.findings]
            for call, _ in r.advice:
                notes.append(f"advice at call {call} in a clean session")
        else:
            judge(s, r, tallies, notes)
        explained[s.name] = notes
    report = {
        "scenarios": len(details),
        "clean": sum(1 for s, _ in details if s.clean),
        "categories": {cat: {"precision": round(t.precision(), 3), "recall": round(t.recall(), 3),
                             "delay_calls": t.delay()} for cat, t in sorted(tallies.items())},
        "clean_findings": clean_findings,
        "clean_advice": clean_advice,
    }
    return report, tallies, details, explained


def print_table(report, tallies, details, explained, verbose, seconds):
    print(f"Detection quality: {report['scenarios']} recorded Claude Code sessions "
          f"({report['clean']} clean), replayed through the native hook route, remediation advise\n")
    head = f"{'category':<18}{'scenarios':>10}{'TP':>5}{'FP':>5}{'miss':>6}{'late':>6}{'precision':>11}{'recall':>8}" \
           f"{'delay (calls)':>15}"
    print(head)
    print("-" * len(head))
    for cat, t in sorted(tallies.items()):
        delay = "-" if t.delay() is None else f"{t.delay():g}"
        print(f"{cat:<18}{t.scenarios:>10}{t.tp:>5}{t.fp:>5}{t.misses:>6}{t.late:>6}{t.precision():>11.2f}"
              f"{t.recall():>8.2f}{delay:>15}")
    print(f"\nclean sessions: {report['clean']}, findings raised in them: {report['clean_findings']}, "
          f"advice texts delivered in them: {report['clean_advice']}")
    # The health score shown for a session (overall x 100, rounded).
    shown = {s.name: round(r.health * 100) for s, r in details}
    clean_below = [n for s, r in details if s.clean for n in [s.name] if shown[n] < 100]
    # A label may say the fault is not the agent's (API trouble): its health stays.
    faulty_at_100 = [s.name for s, r in details
                     if not s.clean and not s.expect.get("health_stays") and shown[s.name] >= 100]
    print(f"health score: clean sessions below 100: {len(clean_below)}; sessions with a fault still at 100: "
          f"{len(faulty_at_100)}" + (f" ({', '.join(faulty_at_100)})" if faulty_at_100 else ""))
    for s, r in details:
        notes = explained[s.name]
        if verbose:
            found = ", ".join(f"{c}@{call}" for c, call, _ in r.findings) or "nothing"
            print(f"\n{s.name} ({r.calls} calls, health {round(r.health * 100)}): {found}")
            for n in notes:
                print(f"    {n}")
            if verbose > 1:
                for c, call, desc in r.findings:
                    print(f"    [{c} @{call}] {desc}")
                for call, text in r.advice:
                    print(f"    advice @{call}: {text}")
        elif notes:
            print(f"  {s.name}: " + "; ".join(notes))
    try:
        load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        load = "unknown"
    print(f"\n{seconds:.1f} s (load average {load}). Rerun: python bench/detection_quality.py [--json] [--verbose]")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--json", action="store_true", help="print one JSON object")
    ap.add_argument("--verbose", "-v", action="count", default=0,
                    help="every scenario's findings (-vv: their texts and the advice)")
    ap.add_argument("--corpus", default=str(CORPUS), help="the scenario folder")
    args = ap.parse_args()
    started = time.monotonic()
    report, tallies, details, explained = evaluate(args.corpus)
    if args.json:
        print(json.dumps(report, indent=2))
    else:
        print_table(report, tallies, details, explained, args.verbose, time.monotonic() - started)


if __name__ == "__main__":
    main()
