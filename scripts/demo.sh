#!/usr/bin/env bash
# Builds quarn and runs a local demo: the daemon on its embedded default
# configuration, and the tool talking to it over the daemon's Unix socket.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${QUARN_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target quarn quarnctl

# The embedded default configuration keeps the daemon's data in /var/lib/quarn.
datadir=/var/lib/quarn
work=$(mktemp -d /tmp/quarn-demo.XXXXXX)
daemon_pid=""
finish() {
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

# The tool reads its directories from quarnctl_deps.json beside its executable.
cp "$build/bin/quarnctl" "$work/quarnctl"
printf '{"vmid":"demo-vm","datadir":"%s","logdir":"%s/log"}\n' "$datadir" "$work" > "$work/quarnctl_deps.json"

run() {
  echo
  echo "\$ $*"
  set +e
  "$@"
  echo "[exit status $?]"
  set -e
}

echo "== starting the quarn daemon (embedded default configuration)"
"$build/bin/quarn" &
daemon_pid=$!
for _ in $(seq 1 50); do [ -S "$datadir/quarn.sock" ] && break; sleep 0.1; done

run "$work/quarnctl" --version
run "$work/quarnctl" healthcheck
run env QUARN_NOAUTH=1 "$build/bin/quarn" info
run "$work/quarnctl" node remove --hostName no-such-host
run "$work/quarnctl" restore --hostName "$(hostname)"
run "$work/quarnctl" volume list --hostName "$(hostname)"

echo
echo "== stopping the daemon"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""
run "$work/quarnctl" healthcheck
