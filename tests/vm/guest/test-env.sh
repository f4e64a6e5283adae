#!/bin/bash
# Gives one guest test its fresh state, already inside its own mount and
# network namespaces: empty /tmp, /var/tmp and /var/log, a /run holding only
# resolvconf's state as it was right after boot (no records, updates
# enabled), and a network namespace holding only lo, which is up. Then runs
# the test from an empty working directory. Under systemd the test keeps the
# system's namespaces (see runner.sh).
#   test-env.sh <name> <program> [args...]
set -eu
name=$1
shift

if [[ ${KESTRUNE_VM_INIT:-} == systemd ]]; then
  # The system's own namespaces and state, shared with systemd's services.
  export KESTRUNE_VM_TEST=$name TMPDIR=/tmp
  rm -rf /tmp/work
  mkdir /tmp/work
  cd /tmp/work
  exec "$@"
fi

mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mkdir -m 1777 /run/lock
mkdir /run/netns
cp -a /var/lib/kestrune-vm/resolvconf /run/resolvconf
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /var/log
ip link set lo up

export KESTRUNE_VM_TEST=$name TMPDIR=/tmp
mkdir /tmp/work
cd /tmp/work
exec "$@"
