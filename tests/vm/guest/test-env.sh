#!/bin/bash
# Gives one guest test its fresh state, already inside its own mount and
# network namespaces: empty /run, /tmp, /var/tmp and /var/log, resolvconf
# with no records and updates enabled, and a network namespace holding only
# lo, which is up. Then runs the test from an empty working directory.
#   test-env.sh <name> <program> [args...]
set -eu
name=$1
shift

mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mkdir -p /run/lock /run/netns /run/resolvconf/interface
chmod 1777 /run/lock
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /var/log
resolvconf --enable-updates
ip link set lo up

export KESTRUNE_VM_TEST=$name TMPDIR=/tmp
mkdir /tmp/work
cd /tmp/work
exec "$@"
