#!/usr/bin/env bash
# Installs the Debian packages the build, the daemon and the tests need.
# Idempotent: apt-get runs only when something is missing.
#   scripts/install-deps.sh            everything (the test command)
#   scripts/install-deps.sh --daemon   only what building and running the
#                                      daemon and kestrunectl need
set -euo pipefail

daemon_packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmnl-dev libcli11-dev libfmt-dev
  # a full tunnel's nftables table (libnftables)
  libnftables-dev
  # X25519 for the public key the operator service shows
  libssl-dev
  # socket activation and readiness under systemd (sd_listen_fds, sd_notify)
  libsystemd-dev
  # run time: the daemon runs `ip`; the userspace WireGuard device, for
  # kernels without WireGuard; run-daemon.sh probes the socket with python3
  iproute2 wireguard-go python3
)

test_packages=(
  git
  # the code style (scripts/check-format.sh)
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests read state back with ip and wg
  wireguard-tools iputils-ping
  # nft reads a full tunnel's table back; it names protocols from
  # /etc/protocols (netbase), which a minimal Debian lacks
  nftables netbase
  # independent test clients
  python3-grpcio python3-grpc-tools python3-h2
  # fuzzing: libFuzzer's runtime (tests/fuzz); objcopy comes with binutils
  libclang-rt-14-dev
  # the package build: dpkg-buildpackage with debhelper (debian/); ccache
  # makes its second build, which checks that the package is reproducible,
  # a matter of look-ups
  file dpkg-dev debhelper ccache
  # the package test renders the manual pages with man to catch its warnings
  man-db
  # real-kernel test bed; dbus: the system bus of the guests that run
  # systemd-resolved and systemd as PID 1 (the guest runs the host's programs)
  qemu-system-x86 busybox kmod dbus
  # the package test installs the .deb in the VM and runs its tmpfiles and
  # sysusers rules with the host's systemd tools (not as init)
  systemd
)

case ${1:-} in
  --daemon) packages=("${daemon_packages[@]}") ;;
  '') packages=("${daemon_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--daemon]" >&2; exit 2 ;;
esac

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
