"""Records what the real Claude Code CLI posts as OpenTelemetry, for the
telemetry fixtures under tests/fixtures/otlp/.

Runs the CLI pinned in tests/e2e offline against the model stand-in
(tests/python/model_standin.py) with telemetry on and the OTLP exporter
pointed at a local capture endpoint, once per scenario, and writes each
signal's bodies as one file: tests/fixtures/otlp/<scenario>-<logs|metrics>.<pb|json>.
Protobuf bodies of one signal are concatenated (the messages merge, as
protobuf defines); JSON bodies are merged into one request.

    python scripts/record_otlp.py            # every scenario
    python scripts/record_otlp.py session    # one

Scenarios:
  session      a Read, a failing Bash command, a final answer (three model
               requests of 1,200 input and 42 output tokens), http/protobuf
  session-json the same over http/json
  overloaded   three 529 answers: the request fails after its retries
  subagent     a Task call whose subagent reads a file
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from model_standin import ModelStandIn  # noqa: E402
from post_receiver import PostReceiver  # noqa: E402

CLAUDE = ROOT / "tests" / "e2e" / "node_modules" / ".bin" / "claude"
OUT = ROOT / "tests" / "fixtures" / "otlp"
MODEL = "claude-opus-5-5"

SESSION = [
    [{"type": "text", "text": "Reading the notes."},
     {"type": "tool_use", "name": "Read", "input": {"file_path": "NOTES.md"}}],
    [{"type": "tool_use", "name": "Bash", "input": {"command": "ls /nonexistent-tavri-dir", "description": "list"}}],
    [{"type": "text", "text": "The directory does not exist."}],
]
SUBAGENT_MARKER = "SUBAGENT-TASK"
TASK = [
    [{"type": "tool_use", "name": "Task",
      "input": {"description": "read notes", "prompt": f"{SUBAGENT_MARKER}: read NOTES.md",
                "subagent_type": "general-purpose"}}],
    [{"type": "text", "text": "The subagent read the notes."}],
]


def subagent_script(workdir):
    return [[{"type": "tool_use", "name": "Read", "input": {"file_path": str(workdir / "NOTES.md")}}],
            [{"type": "text", "text": "The notes say: remember the milk."}]]


class Capture(PostReceiver):
    """A loopback OTLP endpoint that keeps every body it is sent."""

    def __init__(self):
        self.bodies = []
        super().__init__(self.keep)

    def keep(self, path, headers, raw):
        kind = headers.get("Content-Type", "")
        self.bodies.append((path, kind, raw))
        return 200, {"Content-Type": kind or "application/x-protobuf"}, b"{}" if "json" in kind else b""


def run(name, protocol, script, prompt, tools, errors=(), subagents=None):
    home = Path(tempfile.mkdtemp(prefix="tavri-otlp-"))
    workdir = home / "project"
    workdir.mkdir()
    (workdir / "NOTES.md").write_text("# Notes\nremember the milk\n")
    script = [dict(t) if isinstance(t, dict) else {"blocks": t} for t in script]
    # The API errors answer the first attempts of the first request.
    script[0]["errors"] = list(errors)
    if subagents is not None:
        # The Task call carries the subagent's own script.
        for turn in script:
            for b in turn["blocks"]:
                if b.get("type") == "tool_use" and SUBAGENT_MARKER in b["input"].get("prompt", ""):
                    b["script"] = subagent_script(workdir)
    cap = Capture()
    with ModelStandIn(script) as standin:
        env = {"HOME": str(home), "USERPROFILE": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{standin.port}", "ANTHROPIC_API_KEY": "sk-ant-test-key",
               "DISABLE_AUTOUPDATER": "1", "DISABLE_ERROR_REPORTING": "1",
               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
               "CLAUDE_CODE_ENABLE_TELEMETRY": "1", "OTEL_LOGS_EXPORTER": "otlp", "OTEL_METRICS_EXPORTER": "otlp",
               "OTEL_EXPORTER_OTLP_PROTOCOL": protocol,
               "OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{cap.port}"}
        proc = subprocess.run([str(CLAUDE), "-p", prompt, "--model", MODEL, "--allowedTools", tools], cwd=workdir,
                              env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    cap.close()
    print(f"{name}: CLI exit {proc.returncode}, {len(cap.bodies)} bodies")
    OUT.mkdir(parents=True, exist_ok=True)
    for signal in ("logs", "metrics"):
        bodies = [raw for path, _, raw in cap.bodies if path == f"/v1/{signal}"]
        if protocol == "http/json":
            key = "resourceLogs" if signal == "logs" else "resourceMetrics"
            merged = {key: [r for raw in bodies for r in json.loads(raw).get(key, [])]}
            (OUT / f"{name}-{signal}.json").write_text(json.dumps(merged, indent=1) + "\n")
        else:
            (OUT / f"{name}-{signal}.pb").write_bytes(b"".join(bodies))


SCENARIOS = {
    "session": lambda: run("session", "http/protobuf", SESSION, "read NOTES.md, then list a directory", "Read,Bash"),
    "session-json": lambda: run("session-json", "http/json", SESSION, "read NOTES.md, then list a directory",
                                "Read,Bash"),
    "overloaded": lambda: run("overloaded", "http/protobuf", [[{"type": "text", "text": "Done."}]], "say done",
                              "Read", errors=[529, 529, 529]),
    "subagent": lambda: run("subagent", "http/protobuf", TASK, "have a subagent read NOTES.md", "Read,Task",
                            subagents={}),
}

if __name__ == "__main__":
    if not CLAUDE.exists():
        sys.exit("the Claude Code CLI is not installed (bash scripts/install.sh)")
    for name in sys.argv[1:] or list(SCENARIOS):
        SCENARIOS[name]()
