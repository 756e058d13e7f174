"""The dashboard screenshots of the docs, taken from recorded Claude Code
sessions (tests/scenarios/) replayed through the native hook route of a real
server in a throw-away home, in Debian's Chromium.

    python scripts/screenshots.py [--out docs] [--scenario agents-several]

Writes dashboard-analysis.png (the session's overview with its charts over
time) and dashboard-timeline.png (its tool calls by agent) for the named
scenario, after replaying a handful of other recorded sessions so the
lists are not empty.
"""

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from detection_quality import load_corpus, replay  # noqa: E402
from serverproc import Client, running_server  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
        "--disable-sync"]
BACKGROUND = ["loop-read-same-file", "secret-aws-key-pair-in-output", "failures-error-storm", "clean-long-session"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "docs"))
    ap.add_argument("--scenario", default="agents-several")
    args = ap.parse_args()
    from playwright.sync_api import sync_playwright

    corpus = {s.name: s for s in load_corpus()}
    if args.scenario not in corpus:
        sys.exit(f"no recorded scenario named {args.scenario}; see tests/scenarios/")
    with running_server(prefix="tavri-screenshots-") as srv:
        client = Client(srv.bound_port)
        sid = []
        for name in [n for n in BACKGROUND if n in corpus] + [args.scenario]:
            replay(client, Path(srv.home), corpus[name], on_session=sid.append)
        session = sid[-1]
        with sync_playwright() as pw:
            browser = pw.chromium.launch(executable_path=CHROMIUM, headless=True, args=ARGS)
            page = browser.new_page(viewport={"width": 1280, "height": 900}, locale="en-US")
            for tab, name in (("overview", "dashboard-analysis.png"), ("timeline", "dashboard-timeline.png")):
                page.goto(f"{srv.url}/#/session/{session}/{tab}")
                page.wait_for_load_state("networkidle")
                page.wait_for_timeout(800)
                page.screenshot(path=str(Path(args.out) / name), full_page=True)
                print(f"{name}: {args.scenario} ({session}), {tab} tab")
            browser.close()

if __name__ == "__main__":
    main()
