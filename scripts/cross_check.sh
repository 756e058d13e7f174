#!/usr/bin/env bash
# Compile-only check of every library source for the other systems the
# wheels are built for:
#   macOS arm64   - zig's clang with libc++ (the `ziglang` wheel from PyPI),
#   Windows x64   - mingw-w64 GCC with POSIX threads (Debian's
#                   g++-mingw-w64-x86-64-posix).
# Each source is compiled on its own against an include folder that
# holds only the libraries the build uses (Boost, nlohmann-json, fmt,
# spdlog, protozero, zlib), never /usr/include itself, so no Linux header
# can stand in for a missing system one. The Python module's binding
# (src/tavri/python) needs the target's Python headers and is left to the
# wheel builds (.github/workflows/wheels.yml).
#
# Usage: scripts/cross_check.sh [macos|windows]...   (default: both)
# Environment: PYTHON (for `python -m ziglang`), CROSS_JOBS (default 2).
# A target whose compiler is missing is skipped with a message; a source
# that fails to compile fails the script, with the compiler's errors.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"
JOBS="${CROSS_JOBS:-2}"
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(macos windows)

work="$(mktemp -d "${TMPDIR:-/tmp}/tavri-cross.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The third-party headers, each linked in by name.
inc="$work/include"
mkdir -p "$inc"
for d in boost nlohmann fmt spdlog protozero; do
  [ -d "/usr/include/$d" ] || { echo "cross check: /usr/include/$d is missing (scripts/install.sh installs it)"; exit 1; }
  ln -s "/usr/include/$d" "$inc/$d"
done
for f in zlib.h zconf.h; do
  src="/usr/include/$f"
  [ -f "$src" ] || src="$(find /usr/include -maxdepth 2 -name "$f" | head -n1)"
  ln -s "$src" "$inc/$f"
done
# The project's own headers as the build lays them out ("tavri/<folder>/x.h").
mkdir -p "$inc/tavri"
for d in src/tavri/*/; do
  ln -s "$PWD/$d" "$inc/tavri/$(basename "$d")"
done
version="$(sed -n 's/^version *= *"\([^"]*\)".*/\1/p' pyproject.toml | head -n1)"
sed "s/@TAVRI_VERSION@/$version/" cmake/version.h.in > "$inc/tavri/version.h"

mapfile -t sources < <(find src/tavri -name '*.cpp' ! -path 'src/tavri/python/*' | sort)
common=(-std=c++20 -DFMT_HEADER_ONLY=1 -DSPDLOG_FMT_EXTERNAL -DBOOST_ASIO_NO_DEPRECATED
        -Wall -Wextra -Wno-unused-parameter)

# A source that passed before with the same text, the same project headers
# it includes (scripts/source_keys.py follows its includes) and the same
# compiler and flags is not compiled again (cache under
# ~/.cache/tavri-cross-check; TAVRI_CROSS_CACHE=off turns it off). So after
# the first run on a machine only what a change reaches is compiled again.
cache_root="${TAVRI_CROSS_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tavri-cross-check}"
keyed="$work/sources.keys"
"$PY" scripts/source_keys.py "${sources[@]}" > "$keyed"

failed=0
run_target() {
  local name="$1"; shift
  local log="$work/$name.log"
  local start=$SECONDS
  local cache="$cache_root/$name"
  mkdir -p "$cache"
  local flags_sum
  # (The interpreter that runs zig is named by its role, not its path, so
  # a virtual environment and the system Python share the cache.)
  flags_sum="$(printf '%s\n' "${@/#"$PY"/python}" "$version" "$("$@" --version 2>/dev/null | head -n1)" | sha256sum | cut -c1-64)"
  # One compiler per source, JOBS at a time; the failures' output is kept.
  # Run from the scratch folder: zig leaves an object file in the working
  # folder whatever -o says.
  export TAVRI_ROOT="$PWD" TAVRI_WORK="$work" TAVRI_INC="$inc" TAVRI_CACHE="$cache" TAVRI_FLAGS_SUM="$flags_sum" TAVRI_CACHE_OFF="${TAVRI_CROSS_CACHE:-on}"
  if ! xargs -P "$JOBS" -I{} bash -c '
      read -r src key <<< "$1"; shift
      key="$key-$TAVRI_FLAGS_SUM"
      cd "$TAVRI_WORK" || exit 1
      [ "$TAVRI_CACHE_OFF" != off ] && [ -e "$TAVRI_CACHE/$key" ] && exit 0
      if out=$("$@" -isystem "$TAVRI_INC" "$TAVRI_ROOT/$src" 2>&1); then
        [ -z "$out" ] || printf "== %s (warnings)\n%s\n" "$src" "$out"
        touch "$TAVRI_CACHE/$key"
      else
        printf "== %s\n%s\n" "$src" "$out"; exit 1
      fi' bash-cross "{}" "$@" < "$keyed" > "$log" 2>&1; then
    echo "cross check $name: FAILED ($((SECONDS - start)) s)"
    cat "$log"
    failed=1
    return
  fi
  if grep -q '^== ' "$log"; then cat "$log"; fi
  echo "cross check $name: ${#sources[@]} sources compile ($((SECONDS - start)) s)"
}

for t in "${targets[@]}"; do
  case "$t" in
    macos)
      if "$PY" -m ziglang version >/dev/null 2>&1; then
        # zig checks its output file, so -fsyntax-only is out: an unoptimised
        # object thrown away (zig keeps it in its cache, so an unchanged
        # source costs nothing the next time).
        run_target macos nice -n 10 "$PY" -m ziglang c++ -target aarch64-macos -c -O0 -o /dev/null "${common[@]}"
      else
        echo "cross check macos: skipped (no zig: pip install ziglang, from the test extra)"
      fi
      ;;
    windows)
      if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
        run_target windows nice -n 10 x86_64-w64-mingw32-g++-posix -fsyntax-only -D_WIN32_WINNT=0x0A00 \
          -DNOMINMAX -DWIN32_LEAN_AND_MEAN "${common[@]}"
      else
        echo "cross check windows: skipped (no x86_64-w64-mingw32-g++-posix: apt-get install g++-mingw-w64-x86-64-posix)"
      fi
      ;;
    *) echo "unknown target $t (macos or windows)"; exit 2 ;;
  esac
done
exit "$failed"
