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
# The build that install.sh just made for this interpreter: scikit-build-core
# builds into build/<wheel tag> (interpreter-abi-platform).
wheel_tag=$("$PY" -c '
import sysconfig
from packaging import tags
best = next(tags.sys_tags())
print(f"{best.interpreter}-{best.abi}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))
')
build_dir="build/$wheel_tag"
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "No C++ test build for $PY in $build_dir" >&2
  exit 1
fi
echo "== C++ tests ($build_dir)"
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300

echo "== Python tests"
# The installed package is tested: python/ is not on the import path here.
"$PY" -m pytest -q -p no:cacheprovider
