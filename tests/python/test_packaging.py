"""The wheel from scripts/wheel.sh, installed into a fresh virtual
environment of each supported interpreter (outside the source tree), plus
the sdist.

One cp310-abi3 wheel serves CPython 3.10 to 3.13. By default only the 3.11
install check runs (as in CI); all four run with

    TAVRI_WHEEL_PYTHONS=all python -m pytest tests/python/test_packaging.py

(or a comma list such as TAVRI_WHEEL_PYTHONS=3.10,3.13). TAVRI_WHEEL=path
tests an already built wheel instead of running scripts/wheel.sh.
"""

import glob
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import ServerProcess, find_free_ports

ROOT = Path(__file__).resolve().parents[2]
PYTHONS = ["3.10", "3.11", "3.12", "3.13"]
DEFAULT_PYTHONS = ["3.11"]

# What the module may need at run time: the C and C++ runtimes.
RUNTIME_LIBS = re.compile(
    r"^(linux-vdso\.so|ld-linux-x86-64\.so|ld-linux-aarch64\.so|libc\.so|libm\.so|libstdc\+\+\.so"
    r"|libgcc_s\.so|libpthread\.so|libdl\.so|librt\.so)"
)


def selected_pythons():
    wanted = os.environ.get("TAVRI_WHEEL_PYTHONS", "").strip()
    if wanted == "all":
        return PYTHONS
    return [v.strip() for v in wanted.split(",") if v.strip()] or DEFAULT_PYTHONS


def find_python(version):
    """The interpreter of one minor version: pyenv's, else on PATH."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = sorted(glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}")))
    return found[-1] if found else shutil.which(f"python{version}")


def run(cmd, **kwargs):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kwargs)
    assert proc.returncode == 0, f"{cmd} failed:\n{proc.stdout}\n{proc.stderr}"
    return proc


@pytest.fixture(scope="session")
def wheel():
    given = os.environ.get("TAVRI_WHEEL")
    if given:
        return Path(given).resolve()
    env = dict(os.environ, PYTHON=sys.executable)
    run(["bash", str(ROOT / "scripts" / "wheel.sh")], cwd=ROOT, env=env)
    wheels = sorted((ROOT / "dist").glob("tavri_sdk-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_is_one_abi3_manylinux_wheel_with_stubs(wheel):
    assert re.fullmatch(r"tavri_sdk-0\.3\.0-cp310-abi3-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    assert "tavri_sdk/_tavri_sdk.abi3.so" in names
    assert "tavri_sdk/_tavri_sdk.pyi" in names
    assert "tavri_sdk/py.typed" in names
    assert "tavri_sdk/__init__.py" in names and "tavri_sdk/__main__.py" in names
    # Nothing grafted in by auditwheel: the module needs no outside library.
    assert [n for n in names if ".so" in n] == ["tavri_sdk/_tavri_sdk.abi3.so"]
    metadata = zipfile.ZipFile(wheel).read(f"tavri_sdk-0.3.0.dist-info/METADATA").decode()
    assert "Requires-Python: >=3.10" in metadata


# Run inside the fresh environment, from a temporary folder, isolated (-I)
# from PYTHONPATH and the user site: prints what the test then checks.
SMOKE = r"""
import array, collections, inspect, json, sys
import tavri_sdk
from tavri_sdk import _tavri_sdk as m

class Foo:
    pass

class Text(str):
    pass

def error(call):
    try:
        call()
    except (TypeError, OverflowError) as e:
        return f"{type(e).__name__}: {e}"
    return "no error"

r = tavri_sdk.quick_run("smoke", "claude-code", 4)
h = tavri_sdk.create_harness("Claude")
print(json.dumps({
    "version": tavri_sdk.get_version(),
    "module": m.__file__,
    "prefix": sys.prefix,
    "names": [n for n in vars(m) if not n.startswith("__")],
    "obs": [r.observation_count, tavri_sdk.quick_run("t", "solo", 0).observation_count],
    "dict_keys": list(r.to_dict()),
    "repr": repr(r),
    "harness": [repr(h), repr(m.PyHarness()), h.dry_run("t").intervention_count],
    "signatures": [f.__text_signature__ for f in (m.create_harness, m.quick_run, m.serve, m.PyHarness,
                                                   m.PyHarness.run_with, m.HarnessRunResult.to_dict)],
    "inspect": str(inspect.signature(m.quick_run)),
    "serve_doc": m.serve.__doc__,
    "errors": [
        error(lambda: m.quick_run(5)),
        error(lambda: m.quick_run(None)),
        error(lambda: m.quick_run(Foo())),
        error(lambda: m.create_harness(collections.OrderedDict())),
        error(lambda: m.PyHarness(array.array("b"))),
        error(lambda: m.quick_run("t", turns="4")),
        error(lambda: m.quick_run("t", turns=Text("4"))),
        error(lambda: m.quick_run("t", "solo", 2.0)),
        error(lambda: m.quick_run("t", "solo", -1)),
        error(lambda: m.serve(70000)),
        error(lambda: m.quick_run()),
        error(lambda: m.quick_run("t", bogus=1)),
        error(lambda: m.HarnessRunResult()),
        error(lambda: setattr(m.PyHarness, "x", 1)),
    ],
    "subclassable": [error(lambda: type("Sub", (c,), {})) for c in (m.PyHarness, m.HarnessRunResult)],
}))
"""

EXPECTED_ERRORS = [
    "TypeError: quick_run() argument 'task' must be str, not int",
    "TypeError: quick_run() argument 'task' must be str, not NoneType",
    "TypeError: quick_run() argument 'task' must be str, not Foo",
    "TypeError: create_harness() argument 'preset' must be str, not collections.OrderedDict",
    "TypeError: PyHarness() argument 'preset' must be str, not array.array",
    "TypeError: quick_run() argument 'turns' must be int, not str",
    "TypeError: quick_run() argument 'turns' must be int, not Text",
    "TypeError: quick_run() argument 'turns' must be int, not float",
    "OverflowError: quick_run() argument 'turns' must be an integer in 0..4294967295",
    "OverflowError: serve() argument 'port' must be an integer in 0..65535",
    "TypeError: quick_run() missing required argument 'task' (pos 1)",
    "TypeError: quick_run() got an unexpected keyword argument 'bogus'",
    "TypeError: cannot create 'tavri_sdk._tavri_sdk.HarnessRunResult' instances",
    "TypeError: cannot set 'x' attribute of immutable type 'tavri_sdk._tavri_sdk.PyHarness'",
]


def make_env(version, where):
    python = find_python(version)
    assert python, f"CPython {version} is not installed (pyenv or python{version} on PATH)"
    run([python, "-m", "venv", str(where)])
    return where / "bin" / "python"


def library_names(module):
    out = run(["ldd", str(module)]).stdout
    return sorted(line.split()[0].rsplit("/", 1)[-1] for line in out.splitlines() if line.strip())


@pytest.mark.parametrize("version", PYTHONS)
def test_wheel_installs_and_runs(version, wheel, tmp_path):
    if version not in selected_pythons():
        pytest.skip(f"CPython {version}: run with TAVRI_WHEEL_PYTHONS=all")
    venv = tmp_path / "venv"
    python = make_env(version, venv)
    run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))

    work = tmp_path / "work"
    work.mkdir()
    facts = json.loads(run([str(python), "-I", "-c", SMOKE], cwd=work).stdout)
    assert Path(facts["module"]).is_relative_to(venv) and facts["prefix"] == str(venv)
    assert facts["module"].endswith("_tavri_sdk.abi3.so")
    assert facts["version"] == "0.3.0"
    assert facts["names"] == [
        "HarnessRunResult", "PyHarness", "create_harness", "quick_run", "list_presets", "list_detectors",
        "list_strategies", "list_observers", "get_version", "serve", "Server",
    ]
    assert facts["obs"] == [9, 1]
    assert facts["dict_keys"] == ["agent_id", "success", "observation_count", "detection_count",
                                  "intervention_count"]
    assert re.fullmatch(r"HarnessRunResult\(agent_id='py-agent', success=true, obs=9, det=\d+, int=\d+\)",
                        facts["repr"]), facts["repr"]
    assert facts["harness"] == ["PyHarness(preset='Claude')", "PyHarness(preset='solo')", 0]
    assert facts["signatures"] == ['(preset="solo")', '(task, preset="solo", turns=4)', '(port=3000, hooks="auto", remediation="observe", ready_file=None, otlp_endpoint=None, otlp_headers=None)',
                                   '(preset="solo")', '($self, task, preset="solo", turns=4)', "($self)"]
    assert facts["inspect"] == "(task, preset='solo', turns=4)"
    assert facts["serve_doc"] == (
        "Start the Tavri dashboard server.\nTries port 3000, then 3001, 3002... until it finds a free one.")
    assert facts["errors"] == EXPECTED_ERRORS
    assert all(e.startswith("TypeError: ") for e in facts["subclassable"]), facts["subclassable"]

    # The command line comes with the wheel.
    presets = run([str(venv / "bin" / "tavri"), "presets"], cwd=work).stdout.splitlines()
    assert len(presets) == 31 and presets[0] == "solo" and presets[-1] == "custom"

    # Only the C/C++ runtimes: no fmt, spdlog, Boost or libpython.
    libs = library_names(facts["module"])
    assert [name for name in libs if not RUNTIME_LIBS.match(name)] == [], libs

    # The dashboard server starts from the installed package and stops on Ctrl+C.
    home = tmp_path / "home"
    home.mkdir()
    port = find_free_ports(1)
    srv = ServerProcess(port, home, env={"PYTHONPATH": ""}, python=str(python))
    try:
        assert srv.wait_ready() == port
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/api/v1/status")
        answer = conn.getresponse()
        assert answer.status == 200 and json.loads(answer.read())["version"] == "0.3.0"
        conn.close()
        assert srv.interrupt() == 0
        assert srv.lines[-1] == "Shutdown complete."
        assert (home / ".tavri" / "port").read_text().strip() == str(port)
    finally:
        srv.kill()


def test_sdist_builds_with_sources_and_stubs(tmp_path):
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", str(tmp_path), str(ROOT)])
    sdists = list(tmp_path.glob("tavri_sdk-0.3.0.tar.gz"))
    assert len(sdists) == 1, list(tmp_path.iterdir())
    with tarfile.open(sdists[0]) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    for needed in ["pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO", "src/tavri/python/module.cpp",
                   "python/tavri_sdk/__init__.py", "python/tavri_sdk/_tavri_sdk.pyi",
                   "python/tavri_sdk/py.typed", "cmake/EmbedAssets.cmake", "scripts/wheel.sh"]:
        assert needed in names, needed
    assert not [n for n in names if n == ".git" or n.startswith(("build/", "dist/"))]
