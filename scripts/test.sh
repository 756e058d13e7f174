#!/usr/bin/env bash
# Installs what is missing, then runs every test: the C++ suite (ctest) and
# the Python suite (pytest: module, server over real HTTP, hook script run
# by node). Tests use temporary home directories, never your own.
# The wheel from scripts/wheel.sh is install-checked on CPython 3.11;
# TAVRI_WHEEL_PYTHONS=all bash scripts/test.sh checks 3.10 to 3.13.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

PY="${PYTHON:-python3}"
# The build that install.sh just made: scikit-build-core builds into
# build/<wheel tag>, and the one stable-ABI module serves every CPython from
# 3.10 on, so the tag is cp310-abi3-<platform> whichever interpreter runs this.
platform=$("$PY" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
build_dir="build/cp310-abi3-$platform"
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "No C++ test build for $PY in $build_dir" >&2
  exit 1
fi
# The cross-compile checks (every library source for macOS arm64 with zig
# and Windows x64 with mingw-w64), then the C++ tests built for Windows and
# run under wine, run behind the other tests at the lowest priority, one
# after the other, on the CPU time those leave idle (the Python tests mostly
# wait on servers and the CLI); their results are reported and counted at
# the end.
cross_log="$(mktemp "${TMPDIR:-/tmp}/tavri-cross-check.XXXXXX")"
wine_log="$(mktemp "${TMPDIR:-/tmp}/tavri-wine-tests.XXXXXX")"
(
  cross=0 wine=0
  PYTHON="$PY" nice -n 19 bash scripts/cross_check.sh > "$cross_log" 2>&1 || cross=$?
  nice -n 19 bash scripts/wine_tests.sh > "$wine_log" 2>&1 || wine=$?
  [ "$cross" -eq 0 ] && [ "$wine" -eq 0 ]
) &
cross_pid=$!
kill_tree() { local c; for c in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$c"; done; kill "$1" 2>/dev/null || true; }
trap 'kill_tree "$cross_pid"; rm -f "$cross_log" "$wine_log"' EXIT

echo "== C++ tests ($build_dir)"
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300

echo "== Dashboard modules (tsc --checkJs, TypeScript pinned in tests/browser/package.json)"
tests/browser/node_modules/.bin/tsc -p tests/browser/tsconfig.json

echo "== Documentation (mkdocs build --strict)"
NO_MKDOCS_2_WARNING=1 "$PY" -m mkdocs build --strict --quiet

echo "== OpenTelemetry Collector of the export tests (tests/collector; built once per machine, then cached)"
if command -v go >/dev/null 2>&1; then
  collector_start=$(date +%s)
  collector=$(bash tests/collector/build.sh)
  echo "   $collector ($(( $(date +%s) - collector_start )) s)"
else
  echo "   go is not installed: the collector tests will be skipped"
fi

echo "== Python tests"
# The installed package is tested: python/ is not on the import path here.
"$PY" -m pytest -q -p no:cacheprovider

echo "== Cross-compile checks: every library source for macOS arm64 (zig) and Windows x64 (mingw-w64)"
cross_status=0
wait "$cross_pid" || cross_status=$?
cat "$cross_log"
echo "== C++ tests for Windows x64 under wine (scripts/wine_tests.sh)"
cat "$wine_log"
exit "$cross_status"
