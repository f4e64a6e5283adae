#!/bin/bash
# Finds none of the litter selftest_contract left behind.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"

[[ ! -e /tmp/litter && ! -e /var/log/litter && ! -e /var/tmp/litter ]] || fail "files survived"
[[ -z $(ls -A /run/resolvconf/interface) ]] || fail "resolvconf records survived"
! grep -q 203.0.113.53 /etc/resolv.conf || fail "/etc/resolv.conf kept a nameserver"
[[ $(ip -o link show | awk -F ': ' '{ print $2 }') == lo ]] || fail "links survived"
[[ -z $(ls -A /run/netns) ]] || fail "named namespaces survived"
! pgrep -x sleep >/dev/null || fail "a process survived"
echo "clean"
