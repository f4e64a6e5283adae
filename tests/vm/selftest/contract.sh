#!/bin/bash
# Checks what the bed promises every guest test, then leaves litter behind
# (files, a resolvconf record, links, a namespace, a detached process holding
# its output open) for selftest_clean to prove gone.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"

[[ $PATH == /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ]] || fail "PATH is $PATH"
[[ $PWD == /tmp/work && -z $(ls -A) ]] || fail "working directory $PWD is not fresh"
[[ $KESTRUNE_VM_TEST == selftest_contract ]] || fail "KESTRUNE_VM_TEST is $KESTRUNE_VM_TEST"
[[ -f $KESTRUNE_BUILD_DIR/CMakeCache.txt ]] || fail "no build tree at $KESTRUNE_BUILD_DIR"
[[ -f $KESTRUNE_SOURCE_DIR/tests/vm/README.md ]] || fail "no source tree at $KESTRUNE_SOURCE_DIR"
for tool in ip wg wireguard-go resolvconf python3 bash; do
  path=$(command -v "$tool") || fail "$tool is not on PATH"
  [[ $(readlink -f "$path") != *busybox* ]] || fail "$tool is busybox's"
done
python3 -c 'import grpc, google.protobuf' || fail "python3 lacks grpcio or protobuf"
getent group kestrune >/dev/null || fail "no group kestrune"
[[ $(ip -o link show | awk -F ': ' '{ print $2 }') == lo ]] || fail "the network namespace is not fresh"
[[ -z $(ls -A /run/netns) ]] || fail "named network namespaces exist"
ping -c 1 -W 2 127.0.0.1 >/dev/null || fail "lo is down"

# resolvconf is Debian's, updates enabled, and /etc/resolv.conf follows it.
grep -q 'resolvconf' /sbin/resolvconf || fail "/sbin/resolvconf is not the Debian script"
printf 'nameserver 203.0.113.53\nsearch example.org\n' | resolvconf -a wgtest -m 0
[[ -f /run/resolvconf/interface/wgtest ]] || fail "resolvconf recorded nothing"
grep -qx 'nameserver 203.0.113.53' /etc/resolv.conf || fail "/etc/resolv.conf does not follow resolvconf"

# The kernel has WireGuard and its generic-netlink family.
ip link add wgtest type wireguard || fail "no WireGuard in the kernel"
wg show wgtest listen-port >/dev/null || fail "wg cannot reach the wireguard family"
ip link add dummytest type dummy || fail "no dummy links"
[[ -c /dev/net/tun ]] || fail "no /dev/net/tun"

fixture_two_namespaces
touch /tmp/litter /var/log/litter /var/tmp/litter
setsid sleep 1000 &
echo "contract holds"
