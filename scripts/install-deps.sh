#!/usr/bin/env bash
# Installs the Debian packages the build, the daemon and the tests need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # the code style (scripts/check-format.sh)
  clang-format
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmnl-dev libcli11-dev libfmt-dev
  # X25519 for the public key the operator service shows
  libssl-dev
  # socket activation and readiness under systemd (sd_listen_fds, sd_notify)
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: the daemon runs `ip`; tests read state back with ip and wg
  iproute2 wireguard-tools iputils-ping
  # the userspace WireGuard device, for kernels without WireGuard (its
  # protocol is tested against it in a private namespace)
  wireguard-go
  # independent test clients
  python3 python3-grpcio python3-grpc-tools python3-h2
  # fuzzing: libFuzzer's runtime (tests/fuzz); objcopy comes with binutils
  libclang-rt-14-dev
  # the package build: CPack finds the package's library dependencies with
  # dpkg-shlibdeps, after checking for `file`
  file dpkg-dev
  # the package test renders the manual pages with man to catch its warnings
  man-db
  # real-kernel test bed; dbus: the system bus of the guests that run
  # systemd-resolved and systemd as PID 1 (the guest runs the host's programs)
  qemu-system-x86 busybox kmod dbus
  # the package test installs the .deb in the VM and runs its tmpfiles and
  # sysusers rules with the host's systemd tools (not as init)
  systemd
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # No recommends: wireguard-tools would otherwise pull in a whole kernel.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
