"""What the benchmarks share: the test support package (tests/python) put on
the import path, so a benchmark starts its server with the same
`running_server()` the tests' helpers use and talks to it with the same
HTTP `Client` and `WsClient`; the tests' portable stop of a server child
(`send_interrupt`: Ctrl+C's SIGINT on POSIX, Ctrl+Break on Windows, to a
child started with `creationflags=NEW_PROCESS_GROUP`); and one way to print
a latency summary.

    from benchlib import Client, running_server, summary
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from serverproc import (  # noqa: E402,F401  (re-exported)
    NEW_PROCESS_GROUP, Client, find_free_ports, rss_kib, running_server, send_interrupt)
from wsclient import Closed, WsClient  # noqa: E402,F401  (re-exported)


def summary(name, samples, unit="ms", width=34, what="calls"):
    """Prints "name  median ..  p90 ..  (N calls)" and returns the median."""
    samples = sorted(samples)
    p90 = samples[int(0.9 * (len(samples) - 1))]
    med = statistics.median(samples)
    digits = 3 if unit == "ms" else 1
    print(f"{name:<{width}} median {med:8.{digits}f} {unit}   p90 {p90:8.{digits}f} {unit}   ({len(samples)} {what})")
    return med
