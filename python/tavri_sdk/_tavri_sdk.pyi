"""Types of the compiled module tavri_sdk._tavri_sdk."""

import os
from types import TracebackType
from typing import Literal, TypedDict, final, type_check_only

_HookMode = Literal["auto", "command", "http", "none"]
_RemediationMode = Literal["observe", "advise", "enforce"]

@type_check_only
class _RunResultDict(TypedDict):
    agent_id: str
    success: bool
    observation_count: int
    detection_count: int
    intervention_count: int

@final
class HarnessRunResult:
    """The summary of one run; made only by the run functions."""

    @property
    def agent_id(self) -> str: ...
    @property
    def success(self) -> bool: ...
    @property
    def observation_count(self) -> int:
        """Pipeline cycles run."""
    @property
    def detection_count(self) -> int:
        """Findings over all cycles."""
    @property
    def intervention_count(self) -> int:
        """Cycles that chose at least one intervention."""
    def to_dict(self) -> _RunResultDict: ...

@final
class PyHarness:
    """A harness holding a preset name (unknown names mean "solo")."""

    def __init__(self, preset: str = "solo") -> None: ...
    def run(self, task: str) -> HarnessRunResult:
        """Four turns with the stored preset."""
    def run_with(self, task: str, preset: str = "solo", turns: int = 4) -> HarnessRunResult:
        """Its own preset and turns; the stored preset is ignored."""
    def dry_run(self, task: str) -> HarnessRunResult:
        """Four turns with the stored preset; findings recorded, no interventions."""

def create_harness(preset: str = "solo") -> PyHarness: ...
def quick_run(task: str, preset: str = "solo", turns: int = 4) -> HarnessRunResult:
    """turns: 0..4294967295 (OverflowError outside); more than 1000 run as 1000."""
def list_presets() -> list[str]: ...
def list_detectors() -> list[str]: ...
def list_strategies() -> list[str]: ...
def list_observers() -> list[str]: ...
def get_version() -> str: ...
def serve(
    port: int = 3000,
    hooks: _HookMode = "auto",
    remediation: _RemediationMode = "observe",
    ready_file: str | os.PathLike[str] | None = None,
    otlp_endpoint: str | None = None,
    otlp_headers: dict[str, str] | None = None,
) -> None:
    """Start the Tavri dashboard server.
    Tries port 3000, then 3001, 3002... until it finds a free one.
    otlp_endpoint (or TAVRI_OTLP_ENDPOINT) turns on the OpenTelemetry export to
    that OTLP/HTTP collector (http://host:4318); otlp_headers (or
    TAVRI_OTLP_HEADERS) are sent with every export request. ValueError for an
    endpoint or header that cannot be used."""

@final
class Server:
    """The dashboard server in the background of this process.

    Takes the arguments of serve(); start() (or a with block) returns once
    requests are answered, stop() (or the end of the block) stops it and
    saves every session. The interpreter lock is released while it serves."""

    def __init__(
        self,
        port: int = 3000,
        hooks: _HookMode = "auto",
        remediation: _RemediationMode = "observe",
        ready_file: str | os.PathLike[str] | None = None,
        otlp_endpoint: str | None = None,
        otlp_headers: dict[str, str] | None = None,
    ) -> None: ...
    @property
    def port(self) -> int:
        """The bound port once started (port 0 picks a free one), the requested one before."""
    @property
    def url(self) -> str:
        """http://127.0.0.1:{port}"""
    @property
    def running(self) -> bool: ...
    def start(self) -> Server:
        """Start serving; returns once requests are answered. RuntimeError when it cannot start."""
    def stop(self) -> None:
        """Stop serving and save every session; nothing when not running."""
    def __enter__(self) -> Server: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...
