"""Prints "<source> <key>" for each C++ source named on the command line.

The key is a SHA-256 over the source's bytes and the bytes of every project
header it reaches through #include "tavri/..." (or a header beside it), so a
key changes exactly when something the source compiles changes. The cross
checks (scripts/cross_check.sh) use it to skip sources that passed before.
"""
import hashlib
import os
import re
import sys

ROOT = "src"
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)


def reached(path, seen):
    with open(path, "rb") as f:
        text = f.read()
    for name in INCLUDE.findall(text):
        name = name.decode("utf-8", "replace")
        for candidate in (os.path.join(ROOT, name), os.path.join(os.path.dirname(path), name)):
            if os.path.isfile(candidate):
                candidate = os.path.normpath(candidate)
                if candidate not in seen:
                    seen.add(candidate)
                    reached(candidate, seen)
                break


def main(sources):
    for source in sources:
        seen = set()
        reached(source, seen)
        digest = hashlib.sha256()
        for path in [source] + sorted(seen):
            digest.update(path.encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(f.read())
        print(source, digest.hexdigest())


if __name__ == "__main__":
    main(sys.argv[1:])
