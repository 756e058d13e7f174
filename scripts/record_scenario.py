"""Records the labelled scenarios of tests/scenarios with the real Claude
Code CLI (the version pinned in tests/e2e), offline.

Each scenario is a directory holding `scenario.json`, its definition:

    {"description": "what happens and what the harness should make of it",
     "prompt": "the user's prompt",
     "files": {"NOTES.md": "text", ...},      # created in the workspace first
     "env": {"NAME": "value"},                 # optional: more variables for the CLI
     "then": ["/compact"],                     # optional: follow-up prompts (--continue)
     "script": [...]}                          # the model stand-in's turns
                                               #   (tests/python/model_standin.py)

In every text of the definition `{workdir}` stands for the workspace
directory. The CLI runs in a throw-away home with every hook it reports
registered to a local capture server that answers nothing (so the session
is exactly what the CLI does unobserved), against the scripted stand-in. The
recorder then writes beside the definition:

    hooks.jsonl       every hook input as the CLI sent it, in arrival order
    transcript.jsonl  the transcript file the CLI wrote for the session
    recording.json    the CLI version, and for each hook input how many
                      transcript lines existed when it arrived (so a replay
                      can grow the transcript as the CLI did)

with the home directory rewritten to /home/dev (the workspace becomes
/home/dev/project) as in tests/fixtures. `expect.json`, the label, is
written by hand and never touched here.

    python scripts/record_scenario.py            # every scenario
    python scripts/record_scenario.py loop-read-same-file secret-aws-key-pair
    python scripts/record_scenario.py --check    # record to a temporary copy and
                                                 #   report what changed, write nothing
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SCENARIOS = ROOT / "tests" / "scenarios"
CLAUDE = ROOT / "tests" / "e2e" / "node_modules" / ".bin" / "claude"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from model_standin import ModelStandIn, _turn  # noqa: E402
from post_receiver import PostReceiver  # noqa: E402

# The hook events the server registers (hooks installation). SessionStart
# gets a command hook: the CLI does not run http hooks for it.
HOOK_EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure", "SessionEnd",
               "Stop", "PreCompact", "PostCompact", "SubagentStart", "SubagentStop", "Notification"]
DEV_HOME = "/home/dev"
MODEL = "claude-opus-4-5"
# Variables that would make the CLI (or the hooks) see a model or a server
# of the machine the recording runs on.
CLEARED_ENV = ["CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL",
               "GEMINI_MODEL", "TAVRI_SERVER_URL", "TAVRI_SERVER_PORT", "CLAUDE_SESSION_ID"]


class Capture(PostReceiver):
    """Receives the hook inputs (http hooks and the SessionStart command's
    post), in arrival order, each with the transcript's line count then."""

    def __init__(self):
        self.inputs = []
        self.lock = threading.Lock()
        super().__init__(self.keep)
        self.url = f"http://127.0.0.1:{self.port}/hook"

    def keep(self, path, headers, body):
        raw = body.decode("utf-8")
        lines = 0
        try:
            transcript = json.loads(raw).get("transcript_path")
            if transcript and os.path.exists(transcript):
                with open(transcript, "rb") as f:
                    lines = f.read().count(b"\n")
        except (ValueError, AttributeError, OSError):
            pass
        with self.lock:
            self.inputs.append((raw, lines))
        return 200, {"Content-Type": "application/json"}, b"{}"


def hook_settings(url):
    post = (f"{sys.executable} -c \"import sys,urllib.request;"
            f"urllib.request.urlopen(urllib.request.Request('{url}',sys.stdin.buffer.read(),"
            f"{{'Content-Type':'application/json'}}),timeout=5).read()\"")
    hooks = {}
    for event in HOOK_EVENTS:
        hook = {"type": "command", "command": post} if event == "SessionStart" else \
            {"type": "http", "url": url, "timeout": 5}
        hooks[event] = [{"matcher": "*", "hooks": [hook]}] if "Tool" in event else [{"hooks": [hook]}]
    return {"hooks": hooks}


def substitute(value, workdir):
    """`{workdir}` replaced in every text of a JSON value."""
    if isinstance(value, str):
        return value.replace("{workdir}", workdir)
    if isinstance(value, list):
        return [substitute(v, workdir) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, workdir) for k, v in value.items()}
    return value


def tools_of(script):
    """Every tool the script (and its subagents' scripts) calls."""
    names = set()
    for entry in script:
        for b in _turn(entry)["blocks"]:
            if b.get("type") == "tool_use":
                names.add(b["name"])
                names |= tools_of(b.get("script", []))
    return names


def cli_version():
    out = subprocess.run([str(CLAUDE), "--version"], capture_output=True, text=True, timeout=60)
    return out.stdout.split()[0] if out.stdout else "unknown"


def record(name, out_dir, version):
    definition = json.loads((SCENARIOS / name / "scenario.json").read_text())
    base = Path(tempfile.mkdtemp(prefix="tavrirec"))
    home = base / "home"
    workdir = home / "project"
    workdir.mkdir(parents=True)
    capture = Capture()
    try:
        (home / ".claude").mkdir()
        (home / ".claude" / "settings.json").write_text(json.dumps(hook_settings(capture.url), indent=2))
        for rel, content in definition.get("files", {}).items():
            path = workdir / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(substitute(content, str(workdir)))
        script = substitute(definition["script"], str(workdir))
        env = {k: v for k, v in os.environ.items() if k not in CLEARED_ENV}
        with ModelStandIn(script) as standin:
            env.update({
                "HOME": str(home), "USERPROFILE": str(home),
                "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{standin.port}", "ANTHROPIC_API_KEY": "sk-ant-test-key",
                "DISABLE_TELEMETRY": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_ERROR_REPORTING": "1",
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            })
            env.update(definition.get("env", {}))
            cmd = [str(CLAUDE), "-p", substitute(definition["prompt"], str(workdir)), "--model", MODEL]
            tools = sorted(tools_of(script))
            if tools:
                cmd += ["--allowedTools", ",".join(tools)]
            proc = subprocess.run(cmd, cwd=workdir, env=env, capture_output=True, text=True, timeout=300,
                                  stdin=subprocess.DEVNULL)
            # Follow-up prompts continue the same conversation.
            for follow_up in definition.get("then", []):
                if proc.returncode != 0:
                    break
                proc = subprocess.run(cmd[:1] + ["--continue", "-p", substitute(follow_up, str(workdir))] + cmd[3:],
                                      cwd=workdir, env=env, capture_output=True, text=True, timeout=300,
                                      stdin=subprocess.DEVNULL)
            answered = len(standin.main_requests())
        if proc.returncode != 0:
            raise RuntimeError(f"{name}: the CLI exited {proc.returncode}: {proc.stderr.strip()[:500]}")
        # SessionEnd may still be on its way when the CLI exits.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any('"SessionEnd"' in raw for raw, _ in capture.inputs):
            time.sleep(0.05)
        inputs = list(capture.inputs)
    finally:
        capture.close()

    first = json.loads(inputs[0][0]) if inputs else {}
    transcript_path = Path(first.get("transcript_path", ""))
    transcript = transcript_path.read_text() if transcript_path.is_file() else ""
    # The CLI names the project folder after the workspace path.
    slug = transcript_path.parent.name if transcript_path.is_file() else None

    def rewrite(text):
        if slug:
            text = text.replace(slug, DEV_HOME.replace("/", "-") + "-project")
        return text.replace(str(home), DEV_HOME)

    out_dir.mkdir(parents=True, exist_ok=True)
    with open(out_dir / "hooks.jsonl", "w") as f:
        for raw, _ in inputs:
            line = raw if "\n" not in raw else json.dumps(json.loads(raw), ensure_ascii=False, separators=(",", ":"))
            f.write(rewrite(line) + "\n")
    (out_dir / "transcript.jsonl").write_text(rewrite(transcript))
    (out_dir / "recording.json").write_text(json.dumps(
        {"cli_version": version, "transcript_lines_at_hook": [lines for _, lines in inputs]}, indent=2) + "\n")
    shutil.rmtree(base, ignore_errors=True)
    hooks = [json.loads(raw).get("hook_event_name") for raw, _ in inputs]
    return f"{name}: {len(hooks)} hook inputs, {hooks.count('PreToolUse')} tool calls, {answered} model turns"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("names", nargs="*", help="scenario directories to record (default: all)")
    ap.add_argument("--check", action="store_true", help="record into a temporary copy and list what differs")
    args = ap.parse_args()
    if not CLAUDE.exists():
        sys.exit("the Claude Code CLI is not installed (bash scripts/install.sh)")
    names = args.names or sorted(p.parent.name for p in SCENARIOS.glob("*/scenario.json"))
    version = cli_version()
    scratch = Path(tempfile.mkdtemp(prefix="tavri-scenarios-")) if args.check else None
    failed = 0
    for name in names:
        out = scratch / name if scratch else SCENARIOS / name
        try:
            print(record(name, out, version), flush=True)
        except Exception as e:  # one failed scenario does not stop the others
            failed += 1
            print(f"{name}: FAILED: {e}", flush=True)
            continue
        if scratch:
            old = [json.loads(l).get("hook_event_name") for l in (SCENARIOS / name / "hooks.jsonl").open()] \
                if (SCENARIOS / name / "hooks.jsonl").exists() else []
            new = [json.loads(l).get("hook_event_name") for l in (out / "hooks.jsonl").open()]
            if old != new:
                print(f"  hook sequence changed:\n    was {old}\n    now {new}")
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"recorded {len(names) - failed} of {len(names)} scenarios with Claude Code {version}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
