"""The type stubs shipped with the package (_tavri_sdk.pyi, py.typed): they
match the compiled module, a strictly checked program using the whole API
passes mypy --strict, and wrong uses are caught."""

import re
import subprocess
import sys
import textwrap

USAGE = '''
from pathlib import Path

import tavri_sdk
from tavri_sdk import HarnessRunResult, PyHarness, _tavri_sdk


def summary(result: HarnessRunResult) -> str:
    counts: tuple[int, int, int] = (result.observation_count, result.detection_count,
                                    result.intervention_count)
    ok: bool = result.success
    return f"{result.agent_id} {ok} {counts}"


def main() -> None:
    version: str = tavri_sdk.get_version()
    names: list[str] = (tavri_sdk.list_presets() + tavri_sdk.list_detectors()
                        + tavri_sdk.list_strategies() + tavri_sdk.list_observers())
    harness: PyHarness = tavri_sdk.create_harness("cursor")
    other = PyHarness(preset="aider")
    results = [
        harness.run("task"),
        harness.run_with("task", "aider", 10),
        other.run_with("task", turns=2),
        harness.dry_run(task="task"),
        tavri_sdk.quick_run("fix the bug"),
        _tavri_sdk.quick_run("fix the bug", preset="solo", turns=0),
    ]
    detail = results[0].to_dict()
    total: int = detail["observation_count"] + detail["detection_count"]
    agent: str = detail["agent_id"]
    print(version, names, [summary(r) for r in results], total, agent, repr(harness))
    with tavri_sdk.Server(port=0, hooks="none", ready_file=Path("ready.json")) as srv:
        where: str = srv.url
        bound: int = srv.port
        print(where, bound, srv.running)
    background = tavri_sdk.Server(remediation="advise").start()
    background.stop()
    reveal_type(detail["success"])
    reveal_type(tavri_sdk.serve)


main()
'''

MISUSE = '''
import tavri_sdk

tavri_sdk.quick_run(5)
tavri_sdk.quick_run("t", turns="4")
r = tavri_sdk.create_harness().run("t")
r.success = False
tavri_sdk.list_presets().upper()
tavri_sdk.PyHarness().preset
tavri_sdk.serve(port="3000")
tavri_sdk.serve(otlp_headers=["Authorization=Bearer x"])
tavri_sdk.Server(hooks="fast")
tavri_sdk.Server().port = 3
'''


def mypy(tmp_path, source):
    path = tmp_path / "usage.py"
    path.write_text(textwrap.dedent(source))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(path)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


def test_strict_usage_passes_with_precise_types(tmp_path):
    code, out = mypy(tmp_path, USAGE)
    notes = [line for line in out.splitlines() if "note: Revealed type" in line]
    assert code == 0, out
    # Older mypy releases name builtins in full ("builtins.bool").
    assert re.search(r'Revealed type is "(builtins\.)?bool"', notes[0]), notes
    assert re.search(r'Revealed type is "def \(port: (builtins\.)?int =, hooks: .*Literal\[.command.\].*=\)"', notes[1]), notes


def test_wrong_uses_are_reported(tmp_path):
    code, out = mypy(tmp_path, MISUSE)
    assert code == 1
    expected = [
        (4, 'Argument 1 to "quick_run" has incompatible type "int"; expected "str"'),
        (5, 'Argument "turns" to "quick_run" has incompatible type "str"; expected "int"'),
        (7, 'Property "success" defined in "HarnessRunResult" is read-only'),
        (8, '"list[str]" has no attribute "upper"'),
        (9, '"PyHarness" has no attribute "preset"'),
        (10, 'Argument "port" to "serve" has incompatible type "str"; expected "int"'),
        (11, 'Argument "otlp_headers" to "serve" has incompatible type "list[str]"; expected "dict[str, str] | None"'),
        (12, 'Argument "hooks" to "Server" has incompatible type'),
        (13, 'Property "port" defined in "Server" is read-only'),
    ]
    for line, text in expected:
        assert f"usage.py:{line}: error: {text}" in out, (line, text, out)
    assert out.count(": error:") == len(expected), out


def test_stubs_match_the_compiled_module():
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tavri_sdk._tavri_sdk"],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
