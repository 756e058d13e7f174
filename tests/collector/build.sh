#!/usr/bin/env bash
# Builds the OpenTelemetry Collector of the export tests (main.go, go.mod and
# go.sum beside this script: the collector's official modules, one release)
# once per machine, and prints the binary's path.
#
# The binary lives in ${TAVRI_COLLECTOR_CACHE:-~/.cache/tavri-collector}/<hash
# of the three files>/otelcol, outside the repository, so a fresh clone on the
# same machine reuses it and a change of the sources builds a new one. Go
# modules come from the Go module proxy (GOMODCACHE). Exit status 3 when the
# Go toolchain is missing (the tests then skip), 1 when the build fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v go >/dev/null 2>&1; then
  echo "the Go toolchain (go) is not installed; the collector tests are skipped" >&2
  exit 3
fi
hash=$(cat "$here/go.mod" "$here/go.sum" "$here/main.go" | sha256sum | cut -c1-16)
cache="${TAVRI_COLLECTOR_CACHE:-$HOME/.cache/tavri-collector}/$hash"
bin="$cache/otelcol"
if [ ! -x "$bin" ]; then
  mkdir -p "$cache"
  # One build at a time per cache folder (parallel test runs wait for it).
  exec 9>"$cache/.lock"
  flock 9
  if [ ! -x "$bin" ]; then
    echo "building the test collector into $cache (once per machine; a few minutes)..." >&2
    start=$(date +%s)
    (cd "$here" && GOTOOLCHAIN=local GOFLAGS=-mod=readonly go build -trimpath -o "$cache/otelcol.tmp" .)
    mv -f "$cache/otelcol.tmp" "$bin"
    echo "built the test collector in $(( $(date +%s) - start )) s" >&2
  fi
fi
echo "$bin"
