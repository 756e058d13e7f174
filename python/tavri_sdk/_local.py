"""Requests of the command line to a server on this machine (127.0.0.1).

Every request goes through `get_json`, so a header all of them need is
added in one place."""

import http.client
import json


def get_json(port, path, timeout=2.0):
    """(status, parsed JSON answer or None) of GET `path`; OSError when
    nothing answers on the port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        data = response.read()
    finally:
        conn.close()
    try:
        answer = json.loads(data) if data else None
    except ValueError:
        answer = None
    return response.status, answer


def server_answers(port, timeout=1.0):
    """True when a Tavri server answers GET /api/v1/health on the port."""
    try:
        status, answer = get_json(port, "/api/v1/health", timeout)
    except (OSError, http.client.HTTPException):
        return False
    return status == 200 and isinstance(answer, dict) and answer.get("status") == "ok"
