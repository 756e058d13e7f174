"""A loopback HTTP server that receives posts, for the tests, benchmarks and
recording scripts that stand in for a receiver (an OTLP endpoint, a hook
url, a server a hook script posts to).

    receiver = PostReceiver(lambda path, headers, body: (200, {"Content-Type": "application/json"}, b"{}"))
    ... receiver.url ...
    receiver.close()

`handle(path, headers, body)` runs on the server's threads (one per
connection) for every POST, with the body's bytes as sent; it returns the
answer as (status, headers, body bytes); Content-Length is added.
"""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class PostReceiver:
    def __init__(self, handle, port=0, keep_alive=True):
        receiver = self
        self.handle = handle

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                status, headers, answer = receiver.handle(self.path, self.headers, body)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
