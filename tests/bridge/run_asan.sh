#!/bin/sh
# Runs the bridge tests against an AddressSanitizer build of the probe.
#
#   sh tests/bridge/run_asan.sh [pytest arguments]
#
# PYTHON selects the interpreter (default: the project's .venv), KAVIO_ASAN_DIR
# the build directory (default: build/asan). Leak detection is off because the
# interpreter keeps allocations until exit; PYTHONMALLOC=malloc sends Python's
# own objects through the sanitizer's allocator too, so that a use of a freed
# object is caught as well. The C++ runtime is preloaded with the sanitizer:
# the interpreter does not link it, and the sanitizer can only intercept C++
# throws when it is present at start-up.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PY=${PYTHON:-$ROOT/.venv/bin/python}
[ -x "$PY" ] || PY=$(command -v python3)
BUILD=${KAVIO_ASAN_DIR:-$ROOT/build/asan}

if "$PY" -c 'import cmake' >/dev/null 2>&1; then
    CMAKE="$PY -m cmake"
else
    CMAKE=cmake
fi
$CMAKE -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" \
    -DKAVIO_BUILD_BRIDGE_TESTS=ON -DKAVIO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
$CMAKE --build "$BUILD" --target _bridge_probe

PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
cd "$ROOT"
LD_PRELOAD="$PRELOAD" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
    KAVIO_PROBE_DIR="$BUILD" "$PY" -m pytest -q -p no:cacheprovider tests/bridge "$@"
