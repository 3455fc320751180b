#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the fast
# suite (ctest); then the Release type (at -O3 with warnings as errors): the
# product and the tests that need no etcd server, LVM stand-in or loop
# devices, built and run; then the Tsan type (the thread sanitizer): the
# stress tests (label "tsan") and only what they need, built and run; then
# the LVM tests again against real LVM2 in the real-LVM2 lane (a QEMU guest
# whose kernel has device-mapper, tools/vm/lane.py).
# Arguments go to ctest; with arguments the Release build, the Tsan build and
# the lane run only when QUARN_RELEASE=1, QUARN_TSAN=1 and QUARN_VM_LANE=1.
# QUARN_RELEASE=0, QUARN_TSAN=0 and QUARN_VM_LANE=0 skip them.
# Exits non-zero when any step or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${QUARN_BUILD_DIR:-build}
release_build=${QUARN_RELEASE_BUILD_DIR:-build-release}
tsan_build=${QUARN_TSAN_BUILD_DIR:-build-tsan}
jobs=${QUARN_JOBS:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUARN_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")

# on by default for a whole run, off for a run of chosen tests
default_on() {
  if [ -n "$1" ]; then echo "$1"; elif [ "$2" -eq 0 ]; then echo 1; else echo 0; fi
}

# The test programs of the tests that the ctest arguments after the build
# directory select there, one a line.
test_programs() {
  local dir=$1 known name
  shift
  known=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
  while read -r name; do
    if grep -qxF "$name" <<<"$known"; then echo "$name"; fi
  done < <(cd "$dir" && ctest -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
}

if [ "$(default_on "${QUARN_RELEASE:-}" "$#")" = 1 ]; then
  cmake -S . -B "$release_build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=OFF ${QUARN_CMAKE_ARGS:-}
  release_tests=(-LE 'etcd|lvm|devices|slow' -E 'golden')
  # the product and the test programs of the tests run here, nothing else
  mapfile -t programs < <(test_programs "$release_build" "${release_tests[@]}")
  cmake --build "$release_build" -j "$jobs" --target quarn quarnctl "${programs[@]}"
  (cd "$release_build" && ctest --output-on-failure -j "$jobs" --timeout 900 "${release_tests[@]}")
fi

if [ "$(default_on "${QUARN_TSAN:-}" "$#")" = 1 ]; then
  cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=Tsan -DQUARN_BUILD_BENCH=OFF ${QUARN_CMAKE_ARGS:-}
  # the stress tests' programs and what they link, nothing else
  mapfile -t programs < <(test_programs "$tsan_build" -L tsan)
  cmake --build "$tsan_build" -j "$jobs" --target "${programs[@]}"
  (cd "$tsan_build" && ctest --output-on-failure -j "$jobs" --timeout 900 -L tsan)
fi

if [ "$(default_on "${QUARN_VM_LANE:-}" "$#")" = 1 ]; then
  python3 tools/vm/lane.py test --build "$build"
fi
