#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need
# (docker.io and podman: the container engines that the volume plugin's tests
# drive; the last line: what the real-LVM2 lane, tools/vm/lane.py, needs to
# build and boot its guest, and the busybox of the engine tests' image).
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libre2-dev libyaml-cpp-dev uuid-dev libboost-dev
  etcd-server
  lvm2 e2fsprogs util-linux mount lsof net-tools procps
  curl python3
  docker.io podman
  qemu-system-x86 mmdebstrap busybox-static kmod cpio xz-utils
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
