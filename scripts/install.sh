#!/usr/bin/env bash
# Installs what is missing (Debian packages, then this package with its test
# extras) and builds the C++ test suite alongside the extension module.
# Safe to run again: present packages are skipped, the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

debs=(g++ cmake ninja-build pkg-config libboost1.81-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libgtest-dev
      libprotozero-dev zlib1g-dev)
# The dashboard's browser tests drive Debian's Chromium (Playwright never
# downloads a browser here); the emoji font makes the page's icons render.
debs+=(chromium fonts-noto-color-emoji)
# The Windows cross-compile check (scripts/cross_check.sh) and the C++ tests
# built for Windows and run under wine (scripts/wine_tests.sh), with zlib
# built for Windows for the server's tests.
debs+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v python3 >/dev/null 2>&1 || missing+=(python3 python3-pip python3-venv python3-dev)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
# A Debian system interpreter refuses pip installs by default; this set-up
# is meant to install into whichever interpreter runs it.
export PIP_BREAK_SYSTEM_PACKAGES=1
"$PY" -m pip --version >/dev/null 2>&1 || { echo "pip is missing for $PY"; exit 1; }
"$PY" -c "import scikit_build_core" 2>/dev/null || "$PY" -m pip install -q "scikit-build-core>=0.10"

# One CMake build serves both the wheel and the C++ tests (build/<wheel tag>).
"$PY" -m pip install -q --no-build-isolation ".[test]" \
  -Ccmake.define.TAVRI_BUILD_TESTS=ON -Cbuild.verbose=false

# The real Claude Code CLI (pinned in tests/e2e/package.json) for the
# end-to-end tests; they run it offline against a model stand-in. Without
# npm or the registry those tests are skipped, nothing else depends on it.
if [ ! -x tests/e2e/node_modules/.bin/claude ] && command -v npm >/dev/null 2>&1; then
  npm install --prefix tests/e2e --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null \
    || echo "warning: the Claude Code CLI could not be installed; its tests will be skipped"
fi

# The dashboard's checks (pinned in tests/browser/package.json): the type
# checker run over the page's modules by scripts/test.sh and the
# accessibility engine the browser tests inject. The package itself needs
# neither: its assets are plain files embedded at build time.
if [ ! -x tests/browser/node_modules/.bin/tsc ] && command -v npm >/dev/null 2>&1; then
  npm install --prefix tests/browser --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null \
    || echo "warning: the dashboard's type checker and accessibility engine could not be installed"
fi
