#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the fast
# suite (ctest), then the LVM tests again against real LVM2 in the real-LVM2
# lane (a QEMU guest whose kernel has device-mapper, tools/vm/lane.py).
# Arguments go to ctest; with arguments the lane runs only when QUARN_VM_LANE=1.
# QUARN_VM_LANE=0 skips the lane.
# Exits non-zero when any step or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${QUARN_BUILD_DIR:-build}
jobs=${QUARN_JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUARN_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")

lane=${QUARN_VM_LANE:-}
if [ -z "$lane" ]; then
  if [ "$#" -eq 0 ]; then lane=1; else lane=0; fi
fi
if [ "$lane" = 1 ]; then
  python3 tools/vm/lane.py test --build "$build"
fi
