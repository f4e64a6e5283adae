#!/usr/bin/env bash
# Builds the daemon and kestrunectl alone (./build-daemon: no tests, no
# benchmarks, so the test command's ./build stays as it is), makes sure the
# socket group exists and runs the daemon in the foreground, as root and
# without the packaged unit's sandbox. Extra arguments go to the daemon.
#
#   scripts/run-daemon.sh [--replace-socket] [daemon options...]
#
# It installs only what building and running the daemon need
# (scripts/install-deps.sh --daemon). It changes nothing of the host's DNS
# set-up: when the machine has no resolvconf provider it says so and what
# that means, and installs Debian's resolvconf only when asked
# (KESTRUNE_INSTALL_RESOLVCONF=1). It does not take the control socket from a
# daemon that serves it (the packaged one under systemd, or one started by
# hand) unless told to: --replace-socket or KESTRUNE_REPLACE_SOCKET=1.
set -euo pipefail
cd "$(dirname "$0")/.."
socket=/run/orvanel.socket
build_dir=build-daemon
log_dir=${ORVANEL_LOG_DIR:-/var/log/orvanel-service}

replace_socket=${KESTRUNE_REPLACE_SOCKET:-0}
if [[ ${1:-} == --replace-socket ]]; then
  replace_socket=1
  shift
fi

refuse() {
  printf 'run-daemon: %s\n' "$@" >&2
  exit 1
}

# A daemon serves the socket: systemd holds it for the packaged service, or
# a connection to it is accepted. (A socket file nothing listens on is a
# leftover that the daemon replaces.)
check_socket_free() {
  [[ $replace_socket == 1 ]] && return 0
  local unit
  for unit in kestrune-service.socket kestrune-service.service; do
    if command -v systemctl >/dev/null 2>&1 && systemctl --quiet is-active "$unit" 2>/dev/null; then
      refuse "the packaged daemon serves $socket ($unit is active); this would take the socket from it." \
        "Stop it first (systemctl stop kestrune-service.socket kestrune-service.service), or replace it anyway with --replace-socket or KESTRUNE_REPLACE_SOCKET=1."
    fi
  done
  if [[ -S $socket ]] && python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])' "$socket" 2>/dev/null; then
    refuse "a daemon already serves $socket; this would take the socket from it." \
      "Stop it first, or replace it anyway with --replace-socket or KESTRUNE_REPLACE_SOCKET=1."
  fi
}

# Before anything is installed or built: what this needs, and what it does.
[[ ${EUID:-$(id -u)} == 0 ]] ||
  refuse "run this as root: it installs Debian packages, creates a system group and runs the daemon as root" \
    "(a fresh Debian has no sudo: log in as root, or use sudo where there is one)."
if ! grep -qsE '^(ID|ID_LIKE)=.*\<debian\>' /etc/os-release; then
  refuse "this is made for Debian 12 (and Debian-based systems): it installs packages with apt-get," \
    "and /etc/os-release names neither Debian nor a system like it."
fi
cat >&2 <<TEXT
run-daemon: this will
  - install the Debian packages that building and running the daemon need, where missing (apt-get);
  - build kestrune-service and kestrunectl into ./$build_dir (no tests);
  - create the system group "kestrune" unless it exists (its members may use the control socket);
  - run the daemon in the foreground as root, WITHOUT the packaged unit's sandbox, serving $socket
    and writing its log files to $log_dir. Ctrl-C stops it; its interfaces stay until removed.
TEXT

check_socket_free
scripts/install-deps.sh --daemon
# python3 comes with the dependencies: check again with the connection test.
check_socket_free

# The daemon hands DNS settings to a resolvconf provider: Debian's
# resolvconf, openresolv or systemd-resolved's resolvconf link. Installing
# one changes who manages /etc/resolv.conf (on a NetworkManager desktop,
# for one), so that is the administrator's choice.
if ! command -v resolvconf >/dev/null 2>&1; then
  if [[ ${KESTRUNE_INSTALL_RESOLVCONF:-0} == 1 ]]; then
    echo "run-daemon: installing Debian's resolvconf (KESTRUNE_INSTALL_RESOLVCONF=1); it manages /etc/resolv.conf from now on" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends resolvconf
  else
    cat >&2 <<'TEXT'
run-daemon: this machine has no resolvconf provider (no `resolvconf` command).
  Tunnels without DNS work as they are. A tunnel's DNS servers go to
  systemd-resolved over the system bus when it runs; with neither, a create
  that asks for DNS fails at its DNS step and DNS stays as it is. Install the
  provider that suits this machine (resolvconf, openresolv or
  systemd-resolved), or run again with KESTRUNE_INSTALL_RESOLVCONF=1 to
  install Debian's resolvconf, which then manages /etc/resolv.conf.
TEXT
  fi
fi
# The test command's optimisation (-O2), without debugging information: it
# takes a good part of the compile time, and this build is for running.
BUILD_DIR=$build_dir BUILD_TARGETS="kestrune-service kestrunectl" scripts/build.sh \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_VM_TESTS=OFF
# As a package install would: a system group for the socket's users.
getent group kestrune >/dev/null || groupadd --system kestrune
exec "$build_dir/src/kestrune-service" "$@"
