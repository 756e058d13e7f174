"""A stand-in for the model's Messages API on loopback, for driving the real
Claude Code CLI offline.

Every request of an agent loop (one that offers tools) is answered from a
script indexed by how many assistant turns the conversation already holds.
A script is a list of turns; a turn is either a list of content blocks or
an object:

    {"blocks": [...],                      # the reply's content blocks
     "usage": {"input_tokens": 180000,     # what the reply reports (any of
               "output_tokens": 900,       #   the four usage members; the
               "cache_read_input_tokens": 0},  #   rest default to the stand-in's)
     "errors": [429, 529]}                 # answer the first attempts with
                                           #   these API errors, then succeed

Blocks are {"type": "text", "text": ...} and {"type": "tool_use", "name":
..., "input": {...}} for any tool. A tool_use block of the Agent tool may
carry "script": the subagent's own turns. The subagent's conversation is
recognised by its first user message holding the call's input "prompt",
and is answered from that script (its turns counted in its own
conversation).

Side requests without tools (titles, summaries) get a short text. Each
request is recorded with the conversation it belongs to ("main" or the
subagent prompt), for the test to inspect.
"""
import itertools
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_ids = itertools.count(1)

# The API's error bodies by status.
_ERRORS = {
    400: "invalid_request_error",
    429: "rate_limit_error",
    500: "api_error",
    529: "overloaded_error",
}


def send_json(handler, obj, status=200, headers=()):
    """Answers a request of `handler` (a BaseHTTPRequestHandler) with JSON."""
    body = json.dumps(obj).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    for k, v in headers:
        handler.send_header(k, v)
    handler.end_headers()
    handler.wfile.write(body)


def _turn(entry):
    """A script entry as {"blocks", "usage", "errors"}."""
    if isinstance(entry, dict):
        return {"blocks": entry.get("blocks", []), "usage": entry.get("usage") or {},
                "errors": list(entry.get("errors") or [])}
    return {"blocks": entry, "usage": {}, "errors": []}


def _first_user_text(req):
    for m in req.get("messages", []):
        if m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, str):
            return content
        return " ".join(b.get("text", "") for b in content or [] if isinstance(b, dict))
    return ""


class ModelStandIn:
    def __init__(self, script, model="claude-sonnet-4-5", usage=(1200, 42)):
        self.script = script
        self.model = model
        self.usage = usage
        self.requests = []
        self._subscripts = {}  # subagent prompt -> its turns
        self._attempts = {}    # (conversation, turn) -> errors answered so far
        self._lock = threading.Lock()
        self._register(script)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_HEAD(self):
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                body = b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n)
                try:
                    req = json.loads(raw or b"{}")
                except ValueError:
                    req = {}
                conversation = outer._conversation(req)[0] if req.get("tools") else None
                with outer._lock:
                    outer.requests.append({"path": self.path, "body": req, "conversation": conversation})
                if "count_tokens" in self.path:
                    return self._json({"input_tokens": outer.usage[0]})
                status = outer._error_for(req)
                if status:
                    return self._error(status)
                blocks, stop = outer._answer(req)
                usage = outer._usage_for(req)
                if req.get("stream"):
                    self._stream(blocks, stop, usage)
                else:
                    self._json(outer._message(blocks, stop, usage))

            def _json(self, obj, status=200, headers=()):
                send_json(self, obj, status, headers)

            def _error(self, status):
                kind = _ERRORS.get(status, "api_error")
                # A short retry-after keeps the CLI's back-off in milliseconds.
                self._json({"type": "error", "error": {"type": kind, "message": f"stand-in {kind}"}}, status,
                           [("retry-after-ms", "10"), ("retry-after", "0"), ("x-should-retry", "true")])

            def _stream(self, blocks, stop, usage):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                msg = outer._message([], None, usage)
                msg["usage"] = dict(usage, output_tokens=1)
                ev = [("message_start", {"type": "message_start", "message": msg})]
                for i, b in enumerate(blocks):
                    if b["type"] == "text":
                        ev.append(("content_block_start", {"type": "content_block_start", "index": i,
                                                           "content_block": {"type": "text", "text": ""}}))
                        ev.append(("content_block_delta", {"type": "content_block_delta", "index": i,
                                                           "delta": {"type": "text_delta", "text": b["text"]}}))
                    else:
                        ev.append(("content_block_start", {"type": "content_block_start", "index": i,
                                                           "content_block": {"type": "tool_use", "id": b["id"],
                                                                             "name": b["name"], "input": {}}}))
                        ev.append(("content_block_delta", {"type": "content_block_delta", "index": i,
                                                           "delta": {"type": "input_json_delta",
                                                                     "partial_json": json.dumps(b["input"])}}))
                    ev.append(("content_block_stop", {"type": "content_block_stop", "index": i}))
                ev.append(("message_delta", {"type": "message_delta",
                                             "delta": {"stop_reason": stop, "stop_sequence": None},
                                             "usage": {"output_tokens": usage["output_tokens"]}}))
                ev.append(("message_stop", {"type": "message_stop"}))
                for name, data in ev:
                    self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
                self.wfile.flush()
                self.close_connection = True

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def _register(self, turns):
        for entry in turns:
            for b in _turn(entry)["blocks"]:
                if b.get("type") == "tool_use" and "script" in b:
                    self._subscripts[b["input"]["prompt"]] = b["script"]
                    self._register(b["script"])

    def _conversation(self, req):
        """(conversation key, its turns, the turn to answer)."""
        first = _first_user_text(req)
        key, turns = "main", self.script
        for prompt, sub in self._subscripts.items():
            if prompt in first:
                key, turns = prompt, sub
                break
        done = sum(1 for m in req.get("messages", []) if m.get("role") == "assistant")
        return key, turns, min(done, len(turns) - 1)

    def _error_for(self, req):
        """The error status to answer this attempt with, or None."""
        if not req.get("tools"):
            return None
        key, turns, index = self._conversation(req)
        errors = _turn(turns[index])["errors"]
        with self._lock:
            n = self._attempts.get((key, index), 0)
            if n >= len(errors):
                return None
            self._attempts[(key, index)] = n + 1
        return errors[n]

    def _usage_for(self, req):
        usage = {"input_tokens": self.usage[0], "output_tokens": self.usage[1],
                 "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}
        if req.get("tools"):
            _, turns, index = self._conversation(req)
            given = _turn(turns[index])["usage"]
            if isinstance(given, (list, tuple)):
                given = {"input_tokens": given[0], "output_tokens": given[1]}
            usage.update(given)
        return usage

    def _answer(self, req):
        if not req.get("tools"):
            return [{"type": "text", "text": "Stand-in title"}], "end_turn"
        _, turns, index = self._conversation(req)
        out = []
        for b in _turn(turns[index])["blocks"]:
            if b["type"] == "tool_use":
                b = {k: v for k, v in b.items() if k != "script"}
                b["id"] = f"toolu_{next(_ids):04d}"
            out.append(b)
        stop = "tool_use" if any(b["type"] == "tool_use" for b in out) else "end_turn"
        return out, stop

    def _message(self, blocks, stop, usage=None):
        if usage is None:
            usage = self._usage_for({})
        return {"id": f"msg_standin_{next(_ids):04d}", "type": "message", "role": "assistant",
                "model": self.model, "content": blocks, "stop_reason": stop, "stop_sequence": None,
                "usage": usage}

    def main_requests(self):
        """The requests of the main agent loop, in order."""
        with self._lock:
            return [r for r in self.requests if r["conversation"] == "main"]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *a):
        self.server.shutdown()
        self.server.server_close()
