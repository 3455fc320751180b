#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then
# builds the Release type (the product and the tests, at -O3 with warnings
# as errors) and runs the tests that need no etcd server, LVM stand-in or
# loop devices against it.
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

cmake -S . -B "$release_build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=OFF ${QUARN_CMAKE_ARGS:-}
cmake --build "$release_build" -j "$jobs"
(cd "$release_build" &&
  ctest --output-on-failure -j "$jobs" --timeout 900 -E 'datastore|localstorage|util_fs|lsof_timeout')
