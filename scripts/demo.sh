#!/usr/bin/env bash
# Builds quarn and runs a local demo: a local etcd on a loopback port, the quarn
# daemon with a resource pool on a loop device, and quarnctl setting up,
# listing, inspecting and removing the volumes of one container instance.
#
# The daemon runs on its embedded default configuration. A small generated file
# is laid over it, holding only what the demo must change: the local etcd's
# endpoint, the demo's pool, and the data, log and mount directories, which go
# into the demo's temporary directory so that nothing stays behind on the host.
#
# LVM: real LVM2 where the kernel has device-mapper, otherwise the LVM
# stand-in (tools/lvm), first on PATH. Everything the demo starts or makes
# (processes, mounts, logical volumes, loop devices, the temporary directory)
# is removed on the way out, also when the demo is interrupted.
#
# QUARN_DEMO_NO_BUILD=1 skips the install and build steps (an existing build).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

build=${QUARN_BUILD_DIR:-build}
if [ "${QUARN_DEMO_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quarn quarnctl
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d --tmpdir quarn-demo.XXXXXX)
etcd_pid=""
daemon_pid=""
loop=""
pool=demo$$
standin=0

body_pid=""

# Stops a background job of the demo with SIGTERM to target (its pid, or its
# process group as -pid) and waits for it at most 30 s: one that outlives that
# is named and killed, so that a stuck daemon cannot hold the demo.
stop_within() {
  local pid=$1 name=$2 target=${3:-$1}
  kill -TERM -- "$target" 2>/dev/null
  local end=$((SECONDS + 30)) stat
  # until it is gone, or has ended and waits to be reaped (state Z)
  while read -r stat 2>/dev/null <"/proc/$pid/stat"; do
    stat=${stat##*) }
    [ "${stat%% *}" = Z ] && break
    if ((SECONDS >= end)); then
      echo "$name (pid $pid) did not stop within 30 s; killing it" >&2
      kill -KILL -- "$target" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null
}

finish() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  # The demo's steps run as a job of their own (see below): stop it first.
  if [ -n "$body_pid" ]; then
    stop_within "$body_pid" "the demo's steps" "-$body_pid"
  fi
  if [ -n "$daemon_pid" ]; then
    stop_within "$daemon_pid" "the quarn daemon"
  fi
  # Mounts below the demo's directory, innermost first.
  awk -v d="$work/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    umount -l "$m"
  done
  if [ "$standin" = 1 ]; then
    "$src/tools/lvm/lvm_standin.py" --cleanup >/dev/null 2>&1
  elif [ -n "$loop" ]; then
    vgremove -f "$pool" >/dev/null 2>&1
    pvremove -ff -y "$loop" >/dev/null 2>&1
  fi
  # By the backing file: an interrupt may come between losetup and the
  # assignment of its answer.
  losetup -j "$work/pv.img" -O NAME -n 2>/dev/null | while read -r l; do losetup -d "$l"; done
  if [ -n "$etcd_pid" ]; then
    stop_within "$etcd_pid" "etcd"
  fi
  rm -rf "$work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== LVM"
if [ -d /sys/module/dm_mod ] || dmsetup version >/dev/null 2>&1; then
  echo "device-mapper found: real LVM2"
else
  echo "no device-mapper in this kernel: the LVM stand-in (tools/lvm) first on PATH"
  standin=1
  mkdir -p "$work/lvm/bin" "$work/lvm/state"
  for c in pvcreate pvscan pvremove vgcreate vgextend vgreduce vgremove vgs vgchange vgscan \
           lvcreate lvremove lvextend lvs lvchange lvscan lsblk; do
    ln -s "$src/tools/lvm/lvm_standin.py" "$work/lvm/bin/$c"
  done
  export PATH="$work/lvm/bin:$PATH"
  export QUARN_LVM_STATE="$work/lvm/state"
fi
truncate -s 512M "$work/pv.img"
loop=$(losetup -f --show "$work/pv.img")
echo "pool $pool on the loop device $loop"

# Background jobs (etcd, the daemon, the demo's steps) get process groups of
# their own: an interrupt from the terminal reaches only this script, whose
# trap then stops them in order. The script waits for its steps with the wait
# builtin, which, unlike a foreground command, gives way to the trap at once.
set -m

echo
echo "== starting etcd on a loopback port"
client_port=$(free_port)
peer_port=$(free_port)
etcd --name demo --data-dir "$work/etcd" \
  --listen-client-urls "http://127.0.0.1:$client_port" --advertise-client-urls "http://127.0.0.1:$client_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "demo=http://127.0.0.1:$peer_port" >"$work/etcd.log" 2>&1 </dev/null &
etcd_pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$client_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
echo "etcd at 127.0.0.1:$client_port"

echo
echo "== starting the quarn daemon (embedded default configuration, with this laid over it)"
data="$work/data"
cat >"$work/quarn.yml" <<EOF
datadir: $data
logdir: $work/log
mountpoint: $work/volumes
datastore:
  endpoints: [127.0.0.1:$client_port]
drivers:
  - name: blockdev
    pools:
      - name: $pool
        devices: $loop
        priority: 1
EOF
cat "$work/quarn.yml"
"$build/bin/quarn" --config "$work/quarn.yml" >"$work/quarn.out" 2>&1 </dev/null &
daemon_pid=$!

# The tool reads its directories from quarnctl_deps.json beside its executable.
mkdir -p "$work/bin"
cp "$build/bin/quarnctl" "$work/bin/quarnctl"
printf '{"vmid":"demo-vm","datadir":"%s","logdir":"%s/log"}\n' "$data" "$work" >"$work/bin/quarnctl_deps.json"
ctl="$work/bin/quarnctl"

run() {
  echo
  echo "\$ quarnctl $*"
  set +e
  "$ctl" "$@"
  echo "[exit status $?]"
  set -e
}

# The demo's steps.
steps() {
  # Ready once the configured pool is listed.
  ready=0
  for _ in $(seq 1 300); do
    if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
    if [ -S "$data/quarn.sock" ] &&
      QUARN_NOAUTH=1 "$build/bin/quarn" --config "$work/quarn.yml" pool list --memory 2>/dev/null | grep -q "$pool"; then
      ready=1
      break
    fi
    sleep 0.2
  done
  if [ "$ready" != 1 ]; then
    echo "the daemon did not come up:"
    cat "$work/quarn.out"
    tail -n 30 "$work/log/quarn.log" 2>/dev/null
    exit 1
  fi
  echo "daemon up (pid $daemon_pid), pool $pool ready"

  instance=demo-instance-1
  env="[{\"name\":\"data\",\"size\":\"64m\",\"fsType\":\"ext4\",\"volumeType\":\"$pool\",\"containerPath\":\"/data\",\"mode\":\"private\",\"deletePolicy\":\"delete\"},{\"name\":\"logs\",\"size\":\"32m\",\"fsType\":\"ext4\",\"volumeType\":\"$pool\",\"containerPath\":\"/logs\",\"mode\":\"private\",\"deletePolicy\":\"delete\"}]"

  run --version
  run healthcheck
  run volume setup --instance-id "$instance" --env "$env"
  echo
  echo "\$ grep $work /proc/mounts"
  grep "$work" /proc/mounts || true
  run volume list --instance-id "$instance"
  run volume inspect --instance-id "$instance" --volume-name data
  run volume remove --instance-id "$instance"
  run volume list --instance-id "$instance"
}

steps </dev/null &
body_pid=$!
wait "$body_pid"
body_pid=""

echo
echo "== stopping the daemon and etcd, removing the pool, the loop device and $work"
