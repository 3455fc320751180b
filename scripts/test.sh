#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the fast
# suite (ctest); then the Release type, built (the product and the tests, at
# -O3 with warnings as errors) with the tests that need no etcd server, LVM
# stand-in or loop devices run against it; then the LVM tests again against
# real LVM2 in the real-LVM2 lane (a QEMU guest whose kernel has
# device-mapper, tools/vm/lane.py).
# Arguments go to ctest; with arguments the Release build and the lane run
# only when QUARN_RELEASE=1 and QUARN_VM_LANE=1. QUARN_RELEASE=0 and
# QUARN_VM_LANE=0 skip them.
# Exits non-zero when any step or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${QUARN_BUILD_DIR:-build}
release_build=${QUARN_RELEASE_BUILD_DIR:-build-release}
jobs=${QUARN_JOBS:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUARN_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")

# on by default for a whole run, off for a run of chosen tests
default_on() {
  if [ -n "$1" ]; then echo "$1"; elif [ "$2" -eq 0 ]; then echo 1; else echo 0; fi
}

if [ "$(default_on "${QUARN_RELEASE:-}" "$#")" = 1 ]; then
  cmake -S . -B "$release_build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=OFF ${QUARN_CMAKE_ARGS:-}
  cmake --build "$release_build" -j "$jobs"
  (cd "$release_build" &&
    ctest --output-on-failure -j "$jobs" --timeout 900 -LE 'etcd|lvm|devices|slow' -E 'golden')
fi

if [ "$(default_on "${QUARN_VM_LANE:-}" "$#")" = 1 ]; then
  python3 tools/vm/lane.py test --build "$build"
fi
