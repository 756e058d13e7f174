#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a fixed time.
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Targets: fuzz_request (router dispatch), fuzz_hook_mapping (envelope
# reading, hook mapping, ingestion), fuzz_session_file (session file reading:
# the direct reader against the parsed-tree path), fuzz_json (the one-pass JSON
# reader and writer against the library's parser and writer), fuzz_screening
# (the credential and injection scans against their plain forms). Needs clang and libclang-rt-14-dev
# (Debian: apt-get install clang libclang-rt-14-dev).
# A crashing input is written to build/fuzz/artifacts/; after fixing, keep
# it under fuzz/regressions/<target without fuzz_>/ so the C++ test suite
# replays it on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(fuzz_request fuzz_hook_mapping fuzz_session_file fuzz_json fuzz_screening)
jobs="${FUZZ_BUILD_JOBS:-2}"

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRI_FUZZ=ON -DTAVRI_BUILD_MODULE=OFF -DTAVRI_BUILD_TESTS=OFF \
  -DTAVRI_SUBSYSTEMS="core;engine;observers;detectors;strategies;server;server/routes;server/ingest;server/analysis" >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

mkdir -p build/fuzz/artifacts
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $t for ${secs}s"
  # Kept inputs join the corpus; a target may have none yet (an empty
  # folder is not kept in git).
  dirs=("$corpus")
  for d in "fuzz/seeds/$name" "fuzz/regressions/$name"; do
    if [ -d "$d" ]; then dirs+=("$d"); fi
  done
  "build/fuzz/fuzz/$t" "${dirs[@]}" \
    -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t-" 2>&1 | tail -n 25
done
