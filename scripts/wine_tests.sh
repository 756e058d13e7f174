#!/usr/bin/env bash
# The C++ tests built for 64-bit Windows and run under wine: the library
# and the server's layers (the Python module aside) with every test of
# tests/cpp, cross-built with mingw-w64 GCC (POSIX threads, linked fully
# static, cmake/toolchains/mingw-w64-x86_64.cmake), then run by wine in a
# scratch prefix, headless. This runs the Windows half of core/platform
# (platform_win32.cpp: atomic replace, random bytes, file identity, offset
# reads, locks, UTF-8 paths, program lookup) and the server's files, hook
# commands and sockets on Windows for real. What Windows has not (fork,
# file modes, FIFOs; links without Developer Mode) is kept to POSIX in the
# test files or skipped with the reason.
#
# GoogleTest is built for Windows from Debian's sources (libgtest-dev puts
# them in /usr/src/googletest); zlib comes from Debian's mingw-w64 archive
# (libz-mingw-w64-dev), Boost, protozero, nlohmann-json, fmt and spdlog
# from the headers of this machine's packages. The build folders live under
# ~/.cache/tavri-wine-tests (TAVRI_WINE_CACHE_DIR), compiled through ccache
# where it is installed, so a second run compiles only what changed.
#
# Usage: scripts/wine_tests.sh [gtest arguments, e.g. --gtest_filter=Platform.*]
# Environment: WINE_JOBS (compile jobs, default 2).
# Without wine, mingw-w64 or the GoogleTest sources the script says what is
# missing and exits 0 (skipped); a failing build or test exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

jobs="${WINE_JOBS:-2}"
cxx=x86_64-w64-mingw32-g++-posix
gtest_src=/usr/src/googletest
wine_bin="$(command -v wine || true)"  # (Debian: the wine package runs wine64's loader)
for need in "$cxx:apt-get install g++-mingw-w64-x86-64-posix" "cmake:apt-get install cmake" \
            "ninja:apt-get install ninja-build"; do
  command -v "${need%%:*}" >/dev/null 2>&1 || { echo "wine tests: skipped (no ${need%%:*}: ${need#*:})"; exit 0; }
done
[ -n "$wine_bin" ] || { echo "wine tests: skipped (no wine: apt-get install wine wine64)"; exit 0; }
[ -f "$gtest_src/CMakeLists.txt" ] || { echo "wine tests: skipped (no $gtest_src: apt-get install libgtest-dev)"; exit 0; }

cache="${TAVRI_WINE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tavri-wine-tests}"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
start=$SECONDS
mkdir -p "$cache"

# One build at a time per cache (two worktrees of one machine share it).
exec 9> "$cache/.lock"
flock 9

# GoogleTest for Windows, once per machine (and again when Debian's
# version changes).
gtest_version="$(sed -n 's/.*GOOGLETEST_VERSION \([0-9.]*\).*/\1/p' "$gtest_src/CMakeLists.txt" | head -n1)"
gtest_prefix="$cache/googletest-$gtest_version"
if [ ! -f "$gtest_prefix/.installed" ]; then
  echo "wine tests: building GoogleTest $gtest_version for Windows"
  rm -rf "$gtest_prefix" "$cache/googletest-build"
  nice -n 10 cmake -S "$gtest_src" -B "$cache/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest_prefix" "${launcher[@]}" >/dev/null
  nice -n 10 cmake --build "$cache/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$cache/googletest-build" >/dev/null
  rm -rf "$cache/googletest-build"
  touch "$gtest_prefix/.installed"
fi

# The libraries the build compiles in from their headers, taken from this
# machine's packages (FetchContent's source override, so nothing is
# downloaded and no Linux header folder is put on the include path).
# Boost's source folder holds boost/ itself; the others an include/ folder.
deps="$cache/deps"
for d in nlohmann fmt spdlog boost protozero; do
  [ -d "/usr/include/$d" ] || { echo "wine tests: /usr/include/$d is missing (scripts/install.sh installs it)"; exit 1; }
  if [ "$d" = boost ]; then mkdir -p "$deps/boost"; ln -sfn /usr/include/boost "$deps/boost/boost"; continue; fi
  mkdir -p "$deps/$d/include"
  ln -sfn "/usr/include/$d" "$deps/$d/include/$d"
done
# zlib is linked, so it must be built for Windows: Debian's mingw-w64
# archive. Without it only the library below the server is built.
mingw_root=/usr/x86_64-w64-mingw32
server=(-DTAVRI_BUILD_SERVER=ON -DZLIB_INCLUDE_DIR="$mingw_root/include" -DTAVRI_ZLIB_STATIC="$mingw_root/lib/libz.a"
        -DFETCHCONTENT_SOURCE_DIR_TAVRI_BOOST="$deps/boost"
        -DFETCHCONTENT_SOURCE_DIR_TAVRI_PROTOZERO="$deps/protozero")
if [ ! -f "$mingw_root/lib/libz.a" ] || [ ! -f "$mingw_root/include/zlib.h" ]; then
  echo "wine tests: no zlib for Windows (apt-get install libz-mingw-w64-dev): the server's tests are left out"
  server=(-DTAVRI_BUILD_SERVER=OFF)
fi

# Barely optimised, and the libraries as a unity build (a few sources per
# compiler run, CMAKE_UNITY_BUILD; the test files and the route handlers
# one per run, see CMakeLists.txt): the build is most of the cost, and the
# tests are not timed.
build="$cache/build"
export TAVRI_CROSS_PREFIX="$gtest_prefix"
# The build folder belongs to one source tree at a time: another
# worktree's run configures it afresh for its own (ccache keeps that cheap).
configure=(-S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_UNITY_BUILD=ON -DTAVRI_BUILD_TESTS=ON -DTAVRI_BUILD_MODULE=OFF "${server[@]}"
  -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DFETCHCONTENT_SOURCE_DIR_TAVRI_NLOHMANN="$deps/nlohmann"
  -DFETCHCONTENT_SOURCE_DIR_TAVRI_FMT="$deps/fmt" -DFETCHCONTENT_SOURCE_DIR_TAVRI_SPDLOG="$deps/spdlog"
  "${launcher[@]}")
# ... and to one set of options: a build made with others is made afresh.
if [ -f "$build/CMakeCache.txt" ] && { ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt" \
     || [ "$(cat "$build/.tavri-configure" 2>/dev/null)" != "${configure[*]}" ]; }; then
  rm -rf "$build"
fi
if [ ! -f "$build/build.ninja" ]; then
  nice -n 10 cmake "${configure[@]}" > "$cache/configure.log" 2>&1 \
    || { cat "$cache/configure.log"; rm -f "$build/build.ninja"; exit 1; }
  printf '%s' "${configure[*]}" > "$build/.tavri-configure"
fi
build_log="$cache/build.log"
if ! nice -n 10 cmake --build "$build" --target tavri_tests -j "$jobs" > "$build_log" 2>&1; then
  echo "wine tests: the Windows build FAILED ($((SECONDS - start)) s)"
  grep -v '^\[' "$build_log" | head -n 200
  exit 1
fi
built=$((SECONDS - start))

# A scratch wine prefix per run (made in a few seconds), no display, no
# wine chatter; HOME and the profile are the prefix's own, never the user's.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/tavri-wine.XXXXXX")"
wineserver_kill() { WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; }
trap 'wineserver_kill; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64 DISPLAY= WAYLAND_DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
log="$prefix/tests.log"
status=0
HOME="$prefix" nice -n 10 "$wine_bin" "$build/tavri_tests.exe" --gtest_color=no "$@" > "$log" 2>&1 \
  || status=$?
# The summary lines and every failure; on a crash, the test that was
# running and the end of the log.
if grep -q '^\[  PASSED  \]' "$log"; then
  grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\]|Failure|error:' "$log" || true
else
  echo "wine tests: the test binary stopped during: $(grep '^\[ RUN      \]' "$log" | tail -n1)"
  tail -n 60 "$log"
fi
ran=$((SECONDS - start - built))
if [ "$status" -ne 0 ]; then
  echo "wine tests: FAILED (exit $status; build $built s, run $ran s)"
  exit 1
fi
echo "wine tests: $(grep -o '^\[  PASSED  \] [0-9]* tests*' "$log" | grep -o '[0-9]*') passed,"\
  "$(grep -o '^\[  SKIPPED \] [0-9]* tests*' "$log" | grep -o '[0-9]*' || echo 0) skipped under wine (build $built s, run $ran s)"
