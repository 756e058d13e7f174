#!/usr/bin/env bash
# Runs the tests again on a build instrumented with sanitizers.
#
#   bash scripts/sanitize.sh              AddressSanitizer + UndefinedBehaviorSanitizer:
#                                         the whole C++ suite and the server's Python suites
#   bash scripts/sanitize.sh thread       ThreadSanitizer: the concurrency tests
#                                         (C++ tests that run threads, and the
#                                         32-client server test)
#
# Expects scripts/install.sh to have run (Debian packages, pytest). Builds
# the library, the module and the C++ tests into build/asan or build/tsan
# (incremental on a second run), then runs the tests; the sanitized module
# is loaded into the ordinary Python with the sanitizer runtime preloaded.
# Every sanitizer report is written under build/<name>/reports; the run
# fails if any report appears, even when the tests themselves passed
# (a finding in a server child process would otherwise go unseen).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-address,undefined}"
PY="${PYTHON:-python3}"
case "$mode" in
  address,undefined) name=asan; runtimes="libasan.so libubsan.so" ;;
  thread) name=tsan; runtimes="libtsan.so" ;;
  *) echo "usage: bash scripts/sanitize.sh [address,undefined|thread]" >&2; exit 2 ;;
esac
build="build/$name"
reports="$PWD/$build/reports"

echo "== Sanitized build ($mode) in $build"
# -O1 keeps the instrumented tests quick while keeping stack traces usable.
cmake -S . -B "$build" -G Ninja -DTAVRI_SANITIZE="$mode" -DTAVRI_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$("$PY" -c 'import sys; print(sys.executable)')" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 >/dev/null
cmake --build "$build" -j2 --target tavri_tests _tavri_sdk

rm -rf "$reports" "$build/pkg"
mkdir -p "$reports" "$build/pkg"
cp -r python/tavri_sdk "$build/pkg/"
cp "$build"/_tavri_sdk*.so "$build/pkg/tavri_sdk/"

preload=""
for lib in $runtimes; do preload="$preload $(g++ -print-file-name="$lib")"; done

# Leaks are not checked: the interpreter keeps its memory until exit.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
# Tests that measure memory or time skip those bounds here (the normal
# run checks them).
export TAVRI_SANITIZED="$mode"

status=0
if [ "$name" = asan ]; then
  echo "== C++ tests ($mode)"
  ctest --test-dir "$build" --output-on-failure -j2 --timeout 900 || status=1
  echo "== Server and module tests ($mode)"
  # Left out: the suites that start Node.js, Chromium or a wheel build, which
  # would inherit the preloaded runtime (they test scripts and packaging,
  # not this build's C++).
  LD_PRELOAD="${preload# }" PYTHONPATH="$PWD/$build/pkg" \
    "$PY" -m pytest -q -p no:cacheprovider tests/python \
      --ignore=tests/python/test_hook_script.py --ignore=tests/python/test_claude_cli.py \
      --ignore=tests/python/test_claude_cli_remediation.py \
      --ignore=tests/python/test_packaging.py --ignore=tests/python/test_typing.py || status=1
else
  echo "== C++ concurrency tests ($mode)"
  "$build/tavri_tests" --gtest_brief=1 \
    --gtest_filter='*Concurrent*:Runner.*:ServerLive.*:PipelineCycle.*:SessionSaves.*:ServerStore.*:SessionFiles.*:CrashSafety.*' || status=1
  echo "== Server concurrency tests ($mode)"
  LD_PRELOAD="${preload# }" PYTHONPATH="$PWD/$build/pkg" \
    "$PY" -m pytest -q -p no:cacheprovider tests/python/test_concurrency.py tests/python/test_live.py || status=1
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  for f in "$reports"/*; do echo "--- $f" >&2; head -60 "$f" >&2; done
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "== Sanitized run ($mode): no findings"
fi
exit "$status"
