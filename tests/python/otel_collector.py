"""A real OpenTelemetry Collector for the export tests, and a small
stand-in receiver for the delivery tests.

The collector is built once per machine by tests/collector/build.sh from the
collector's official Go modules (the OTLP receiver and an exporter of the
test's own that appends every batch it receives, as OTLP/JSON, to a file);
`collector_binary` skips when the Go toolchain is missing. `Collector`
starts it on a loopback port and reads back what it received.

`Sink` is a plain HTTP server that answers export requests with whatever the
test scripts (503, 429 with Retry-After, 400, 200) and keeps every request.
"""

import gzip
import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import find_free_ports

BUILD = Path(__file__).resolve().parents[1] / "collector" / "build.sh"

CONFIG = (BUILD.parent / "config.yaml.in").read_text()


@pytest.fixture(scope="session")
def collector_binary():
    proc = subprocess.run(["bash", str(BUILD)], capture_output=True, text=True, timeout=1800)
    if proc.returncode == 3:
        pytest.skip("the Go toolchain is missing, so the OpenTelemetry Collector of the export tests "
                    "cannot be built (install Go to run them)")
    assert proc.returncode == 0, f"building the test collector failed:\n{proc.stderr}"
    return proc.stdout.strip().splitlines()[-1]


def wait_port(port, timeout=60, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"the collector ended with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise TimeoutError(f"nothing listens on port {port}")


def attrs(kvs):
    """OTLP/JSON attributes as a plain dict."""
    out = {}
    for kv in kvs or []:
        v = kv.get("value", {})
        if "stringValue" in v:
            out[kv["key"]] = v["stringValue"]
        elif "intValue" in v:
            out[kv["key"]] = int(v["intValue"])
        elif "doubleValue" in v:
            out[kv["key"]] = float(v["doubleValue"])
        elif "boolValue" in v:
            out[kv["key"]] = v["boolValue"]
        else:
            out[kv["key"]] = v
    return out


def flatten(request, resource_key, scope_key, items_key):
    """(resource attributes, scope, item) of every item of an OTLP/JSON request."""
    for rs in request.get(resource_key, []):
        res = attrs(rs.get("resource", {}).get("attributes"))
        for ss in rs.get(scope_key, []):
            for item in ss.get(items_key, []):
                yield res, ss.get("scope", {}), item


class Collector:
    def __init__(self, binary, directory, port=None):
        self.binary = binary
        self.port = port or find_free_ports(1)
        self.dir = Path(directory)
        self.out = self.dir / "received.jsonl"
        self.config = self.dir / "collector.yaml"
        self.config.write_text(CONFIG.format(port=self.port, out=self.out))
        self.proc = None

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        log = open(self.dir / "collector.log", "ab")
        self.proc = subprocess.Popen([self.binary, "--config", f"file:{self.config}"], stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        wait_port(self.port, proc=self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def requests(self, signal_name):
        if not self.out.exists():
            return []
        out = []
        for line in self.out.read_text().splitlines():
            if line.strip():
                rec = json.loads(line)
                if rec["signal"] == signal_name:
                    out.append(rec["data"])
        return out

    def spans(self):
        return [(r, s) for req in self.requests("traces") for r, _, s in flatten(req, "resourceSpans", "scopeSpans", "spans")]

    def logs(self):
        return [(r, l) for req in self.requests("logs")
                for r, _, l in flatten(req, "resourceLogs", "scopeLogs", "logRecords")]

    def metric_points(self):
        """(metric name, kind, point) of every data point."""
        out = []
        for req in self.requests("metrics"):
            for _, _, m in flatten(req, "resourceMetrics", "scopeMetrics", "metrics"):
                for kind in ("sum", "gauge"):
                    if kind in m:
                        out.extend((m["name"], kind, p) for p in m[kind].get("dataPoints", []))
        return out

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.2)
        return predicate(self)


class Sink:
    """Answers export requests as scripted: `answers` is a list of
    (status, headers) used in turn (the last one repeats)."""

    def __init__(self, answers=((200, {}),)):
        self.answers = list(answers)
        self.requests = []  # (path, headers, decoded body bytes)
        self._lock = threading.Lock()
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                with sink._lock:
                    sink.requests.append((self.path, dict(self.headers), body))
                    status, headers = sink.answers[min(len(sink.requests) - 1, len(sink.answers) - 1)]
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def seen(self):
        with self._lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_until(predicate, timeout=30, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def no_export_env():
    """Environment entries that keep a server from exporting by itself."""
    return {"TAVRI_OTLP_ENDPOINT": "", "TAVRI_OTLP_HEADERS": ""}

