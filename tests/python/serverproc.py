"""The dashboard server in a child process, for the tests and the benchmarks.

`ServerProcess` runs `tavri_sdk.serve(...)` with HOME and USERPROFILE
pointing at a throw-away home (the real ~/.claude and ~/.tavri are never
touched), collects its output line by line and waits for its ready file.
Unless a test names one in TAVRI_CLAUDE_CLI, the child finds no Claude Code
CLI, so the default hook mode (auto) always chooses command hooks.
`Client` is one keep-alive connection that sends every request through
`request`, so a header every request needs is added in one place: the
install token (`Authorization: Bearer ...`) of the server on that port,
read from its home's ~/.tavri/token once the server is ready.
`running_server()` is the one way the benchmarks and scripts start a server:
a `with` block around a ready ServerProcess in a throw-away home.
"""

import contextlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def find_free_ports(count=1, low=20000, high=30000, tries=200):
    """A start port whose `count` consecutive ports are all free right now.

    The range stays below the usual ephemeral range so the kernel does not
    hand these ports to outgoing connections meanwhile."""
    rng = random.Random()
    for _ in range(tries):
        base = rng.randrange(low, high - count)
        if all(port_is_free(base + i) for i in range(count)):
            return base
    raise RuntimeError(f"no run of {count} free ports found")


# Install token of each server started here, by bound port.
_TOKENS = {}


def read_token(home):
    """The install token a server keeps in `home`/.tavri/token."""
    with open(os.path.join(str(home), ".tavri", "token"), encoding="ascii") as f:
        return f.read().strip()


def remember_token(port, token):
    _TOKENS[int(port)] = token


def token_for(port):
    """The token of the server on `port` started by this process, or None."""
    return _TOKENS.get(int(port))


def auth_headers(port, headers=None):
    """`headers` (a new dict) with the Authorization the server on `port` wants."""
    out = dict(headers or {})
    token = token_for(port)
    if token:
        out["Authorization"] = f"Bearer {token}"
    return out


def send_tokens_by_default():
    """Makes every http.client request to a server started here carry its
    token unless the request names its own Authorization (an empty value
    sends none): the tests and benchmarks post as the hook scripts do.
    Installed once; requests to other ports are left as they are."""
    if getattr(http.client.HTTPConnection.request, "_tavri_token", False):
        return
    plain = http.client.HTTPConnection.request

    def request(self, method, url, body=None, headers=None, **kw):
        headers = dict(headers or {})
        if not any(k.lower() == "authorization" for k in headers):
            headers = auth_headers(self.port, headers)
        elif not next(v for k, v in headers.items() if k.lower() == "authorization"):
            headers = {k: v for k, v in headers.items() if k.lower() != "authorization"}
        return plain(self, method, url, body, headers, **kw)

    request._tavri_token = True
    http.client.HTTPConnection.request = request


def child_env(home, extra=None):
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["USERPROFILE"] = str(home)
    env["TAVRI_CLAUDE_CLI"] = os.devnull  # names no executable: auto means command
    if extra:
        env.update(extra)
    return env


# A child started in a process group of its own (Windows), so that the
# console's Ctrl+Break can be sent to it alone. Pass as `creationflags`.
NEW_PROCESS_GROUP = getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0)


def send_interrupt(proc):
    """Asks `proc` (a Popen) to stop as the user's Ctrl+C does: SIGINT on
    POSIX; on Windows, which sends no SIGINT to another process, Ctrl+Break
    to its process group (it must have been started with NEW_PROCESS_GROUP,
    as ServerProcess is), which the server treats as Ctrl+C."""
    if os.name == "nt":
        proc.send_signal(signal.CTRL_BREAK_EVENT)
    else:
        proc.send_signal(signal.SIGINT)


def bare_path():
    """A PATH as bare as the surroundings Claude Code gives a hook: the
    system's program folders, and node's."""
    if os.name == "nt":
        dirs = [os.path.join(os.environ.get("SystemRoot", r"C:\Windows"), "System32")]
    else:
        dirs = ["/usr/bin", "/bin", "/usr/local/bin"]
    node = shutil.which("node")
    if node and os.path.dirname(node) not in dirs:
        dirs.append(os.path.dirname(node))
    return os.pathsep.join(dirs)


def kill_now(proc):
    """Ends `proc` at once, with no chance to save anything (SIGKILL on
    POSIX, TerminateProcess on Windows): a crash or a power cut."""
    proc.kill()


class ServerProcess:
    """`tavri_sdk.serve(port)` in a child process, its output collected
    line by line as it arrives. `python` is the interpreter to run (default:
    the one running the tests)."""

    def __init__(self, port, home, env=None, hooks=None, python=None, remediation=None):
        self.port = port
        self.home = home
        self.ready_file = os.path.join(str(home), f".ready-{os.getpid()}-{port}-{random.getrandbits(32):08x}.json")
        args = [str(int(port))]
        if hooks is not None:
            args.append(f"hooks={hooks!r}")
        if remediation is not None:
            args.append(f"remediation={remediation!r}")
        args.append(f"ready_file={self.ready_file!r}")
        call = f"tavri_sdk.serve({', '.join(args)})"
        self.proc = subprocess.Popen(
            [python or sys.executable, "-c", f"import tavri_sdk; {call}"],
            env=child_env(home, env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            # Windows: a group of its own, so Ctrl+Break reaches it alone.
            creationflags=NEW_PROCESS_GROUP,
        )
        self.lines = []
        self.err_lines = []
        self._cv = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, into):
        for line in stream:
            with self._cv:
                into.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_for(self, predicate, timeout=30):
        """Waits until predicate(lines) holds or the process has ended."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    return predicate(self.lines)
                self._cv.wait(min(left, 0.2))
        return True

    def wait_ready(self, timeout=30):
        """Waits for the ready file (written once requests are answered);
        returns the bound port."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.ready_file) as f:
                    self.ready = json.load(f)
                break
            except (OSError, ValueError):
                pass
            assert time.monotonic() < deadline and self.proc.poll() is None, (
                f"not ready; stdout={self.lines} stderr={self.err_lines}")
            time.sleep(0.02)
        self.bound_port = self.ready["port"]
        # The banner came before the file; let the readers catch up with it.
        self.wait_for(lambda ls: "  Press Ctrl+C to stop" in ls and ls[-1] != "  Press Ctrl+C to stop", 5)
        self.token = read_token(self.home)
        remember_token(self.bound_port, self.token)
        return self.bound_port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.bound_port}"

    def interrupt(self, timeout=60):
        # The user's stop (see send_interrupt); the server saves and exits.
        send_interrupt(self.proc)
        return self.finish(timeout)

    def finish(self, timeout=60):
        rc = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def rss_kib(pid):
    """The resident memory of process `pid` in KiB (Linux: /proc; tests that
    call it are marked linux_only)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# Variables that would give the child a model name of the machine's choosing,
# and the environment that clears them (an empty value counts as unset).
MODEL_VARS = ("CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL",
              "GEMINI_MODEL")
NO_MODEL_ENV = {name: "" for name in MODEL_VARS}


@contextlib.contextmanager
def running_server(home=None, port=None, env=None, hooks="none", remediation=None, python=None, prefix="tavri-"):
    """A started server for a `with` block, yielding its ServerProcess
    (`.url`, `.bound_port`, `.token`, `.home`, `.proc.pid`, `.lines`).

    `home`: the HOME it runs in (default: a new temporary folder, removed at
    the end); `port`: the port to bind (default: a free one); `env`: extra
    variables for the child (the model variables of this shell are not
    passed on); `hooks`: the hook mode ("none" by default: a benchmark or
    script installs no hooks). Every http.client request to it carries its
    install token. On the way out the server is stopped as Ctrl+C stops it,
    and killed if it has not ended within a minute."""
    send_tokens_by_default()
    own_home = home is None
    home = tempfile.mkdtemp(prefix=prefix) if own_home else str(home)
    extra = {**NO_MODEL_ENV, **(env or {})}
    srv = ServerProcess(port or find_free_ports(1), home, extra, hooks, python=python, remediation=remediation)
    try:
        srv.wait_ready()
        yield srv
    finally:
        if srv.proc.poll() is None:
            send_interrupt(srv.proc)
            try:
                srv.finish(60)
            except subprocess.TimeoutExpired:
                srv.kill()
        if own_home:
            shutil.rmtree(home, ignore_errors=True)


class Client:
    """JSON over one keep-alive connection to the server."""

    def __init__(self, port, timeout=60):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, path, body=None):
        """(status, parsed JSON answer); `body` is sent as is when it is
        text or bytes, as JSON otherwise."""
        status, data = self.request_raw(method, path, body)
        return status, (json.loads(data) if data else None)

    def request_raw(self, method, path, body=None):
        """(status, the answer's bytes), `body` sent as by `request`."""
        headers = auth_headers(self.port)
        if body is not None:
            headers["Content-Type"] = "application/json"
            if not isinstance(body, (str, bytes)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode("utf-8")
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        return r.status, r.read()

    def ok(self, method, path, body=None):
        """The parsed answer of a request that must be answered 200."""
        status, answer = self.request(method, path, body)
        assert status == 200, (method, path, status, answer)
        return answer

    def get(self, path):
        return self.ok("GET", path)

    def post(self, path, body):
        return self.ok("POST", path, body)

    def close(self):
        self.conn.close()
