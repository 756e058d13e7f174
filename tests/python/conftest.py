"""Shared fixtures: a throw-away home directory, free loopback ports, and
the real dashboard server started in a child process.

Every child runs with HOME and USERPROFILE pointing into the test's
temporary directory, so the real ~/.claude and ~/.tavri are never touched.
The parent's PYTHONPATH (where tavri_sdk is found) is passed through.
"""

import os
import sys

import pytest

from serverproc import ServerProcess, child_env, find_free_ports, port_is_free  # noqa: F401  (re-exported)
from serverproc import send_tokens_by_default

send_tokens_by_default()

# Platform markers (registered in pyproject.toml): a test that needs what
# only some systems have names it, e.g. @pytest.mark.posix_only("file
# modes"), and is skipped elsewhere with that reason.
PLATFORM_MARKERS = {
    "posix_only": (os.name == "posix", "POSIX only"),
    "linux_only": (sys.platform.startswith("linux"), "Linux only"),
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        for name, (runs_here, label) in PLATFORM_MARKERS.items():
            marker = item.get_closest_marker(name)
            if marker is not None and not runs_here:
                why = marker.args[0] if marker.args else marker.kwargs.get("reason", "")
                item.add_marker(pytest.mark.skip(reason=f"{label}: {why}" if why else label))


@pytest.fixture
def tmp_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return home


@pytest.fixture
def free_port():
    return find_free_ports(1)


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory):
    """One server for the whole test module, in a fresh home, ready."""
    srv = ServerProcess(find_free_ports(1), tmp_path_factory.mktemp("home"))
    srv.wait_ready()
    yield srv
    srv.kill()


@pytest.fixture
def start_server(tmp_home):
    """Factory: start_server(port, home=None, env=None) -> ServerProcess.
    Every process still running at the end of the test is killed."""
    started = []

    def start(port, home=None, env=None, hooks=None, remediation=None):
        sp = ServerProcess(port, home or tmp_home, env, hooks, remediation=remediation)
        started.append(sp)
        return sp

    yield start
    for sp in started:
        sp.kill()
