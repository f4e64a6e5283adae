#!/bin/bash
# Installs the .deb with dpkg into the guest's throw-away root, then runs the
# installed daemon with exactly the capabilities of its systemd unit (and
# noroot, as the unit sets it) and has the installed kestrunectl create and
# remove an interface that routes all traffic and sets DNS: every privilege
# the daemon uses. Also checks the group, the tmpfiles ageing rule and the
# unit's syntax.
# Arguments: the .deb, the unit file in the source tree.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
deb=$1
unit_source=$2
[[ -f $deb ]] || fail "no package at $deb: build it first (ctest -R package_deb)"

# The group must come from the package's postinst.
if getent group kestrune >/dev/null; then groupdel kestrune; fi
# Only the resolvconf alternative is missing from dpkg's view: the guest's
# resolvconf is unpacked, not installed.
# man-db's trigger would rebuild the index of every manual page of the
# host's root the guest runs on: minutes under emulation, for nothing.
rm -f /var/lib/man-db/auto-update
dpkg -i --force-depends "$deb" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i failed"; }
# This runs in the systemd boot, where postinst started the socket unit: it
# is stopped, so that the daemon started below by hand is the only one.
if [[ $(cat /proc/1/comm) == systemd ]]; then
  systemctl stop kestrune-service.socket kestrune-service.service
fi
dpkg -s kestrune-service | grep -q '^Status: install ok installed' || fail "the package is not installed"
for path in /usr/sbin/kestrune-service /usr/bin/kestrunectl /lib/systemd/system/kestrune-service.service \
  /usr/lib/sysusers.d/kestrune.conf /usr/lib/tmpfiles.d/kestrune-service.conf \
  /lib/systemd/system/kestrune-service.socket /usr/share/man/man8/kestrune-service.8.gz \
  /usr/share/doc/kestrune-service/copyright; do
  [[ -e $path ]] || fail "$path not installed"
done
getent group kestrune >/dev/null || fail "postinst did not create the group kestrune"
# wireguard-go's socket directory, root's alone, from the tmpfiles rule.
[[ $(stat -c '%U %G %a' /run/wireguard 2>/dev/null) == "root root 700" ]] ||
  fail "/run/wireguard after installing: $(stat -c '%U %G %a' /run/wireguard 2>&1)"
cmp -s /lib/systemd/system/kestrune-service.service "$unit_source" || fail "the installed unit differs"
/usr/bin/kestrunectl --version | grep -qx 'kestrunectl [0-9.]*' || fail "kestrunectl does not run"

# The unit's capabilities, as setpriv wants them: "+net_admin".
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit_source" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[[ -n $caps ]] || fail "no CapabilityBoundingSet in the unit"
grep -q '^SecureBits=noroot-locked$' "$unit_source" || fail "the unit no longer sets noroot; adapt this test"
echo "capabilities: $caps"

# As the packaged service runs: the socket is handed over (here by
# systemd-socket-activate, then given the group and mode the socket unit
# gives it), and the daemon has the unit's capabilities and no other.
# Extra arguments go to systemd-socket-activate (-E VAR=VALUE).
start_under_unit_caps() {
  local out=$1
  shift
  rm -f /var/run/orvanel.socket
  in_ns1 systemd-socket-activate -l /run/orvanel.socket "$@" \
    setpriv --securebits +noroot,+noroot_locked --no-new-privs --bounding-set "-all,$caps" \
    --inh-caps "-all,$caps" --ambient-caps "-all,$caps" /usr/sbin/kestrune-service >"$out" 2>&1 &
  for _ in $(seq 100); do [[ -S /var/run/orvanel.socket ]] && break; sleep 0.1; done
  [[ -S /var/run/orvanel.socket ]] || { cat "$out"; fail "no socket handed to the daemon"; }
  chgrp kestrune /run/orvanel.socket && chmod 0660 /run/orvanel.socket
}

fixture_two_namespaces
KEY1=$(wg genkey)
KEY2=$(wg genkey)
PUB2=$(wg pubkey <<<"$KEY2")
start_under_unit_caps /tmp/daemon.out

cat >/tmp/work/full.conf <<CONF
[Interface]
PrivateKey = $KEY1
Address = $TUNNEL1/24, 2001:db8:1::1/64
ListenPort = $PORT1
DNS = 192.0.2.53, kestrune.test

[Peer]
PublicKey = $PUB2
Endpoint = $UNDERLAY2:$PORT2
AllowedIPs = 0.0.0.0/0, ::/0
CONF
/usr/bin/kestrunectl up /tmp/work/full.conf --name wg-full || { cat /tmp/daemon.out; fail "up failed under the unit's capabilities"; }
# The daemon itself, not the launcher or `ip netns exec` that started it.
daemon=$(pidof kestrune-service) || fail "no kestrune-service process"
grep -q '^CapEff:	0000000000001000$' "/proc/$daemon/status" || { grep Cap "/proc/$daemon/status"; fail "unexpected capabilities"; }
[[ $(ip -n "$NS1" -details link show wg-full 2>/dev/null) == *wireguard* ]] || fail "no link"
ip -n "$NS1" -4 rule | grep -q fwmark || fail "no IPv4 policy rule"
ip -n "$NS1" -6 rule | grep -q fwmark || fail "no IPv6 policy rule"
[[ $(in_ns1 cat /proc/sys/net/ipv4/conf/all/src_valid_mark) == 1 ]] || fail "src_valid_mark not set"
grep -qs 'nameserver 192.0.2.53' /run/resolvconf/interface/* || fail "resolvconf got no record"
ls /var/log/orvanel-service/orvanel-service.log.* >/dev/null || fail "no log file"

/usr/bin/kestrunectl down wg-full || { cat /tmp/daemon.out; fail "down failed under the unit's capabilities"; }
if ip -n "$NS1" link show wg-full 2>/dev/null; then fail "wg-full is still there"; fi
if ip -n "$NS1" -4 rule | grep -q fwmark; then fail "the policy rule is still there"; fi
kill "$daemon"
for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
rm -f /var/run/orvanel.socket

# The same capabilities suffice for the userspace backend: wireguard-go gets
# the TUN device and its socket.
start_under_unit_caps /tmp/daemon-userspace.out -E KESTRUNE_WIREGUARD_BACKEND=userspace
/usr/bin/kestrunectl up /tmp/work/full.conf --name wg-user || { cat /tmp/daemon-userspace.out; fail "userspace up failed under the unit's capabilities"; }
ip -n "$NS1" -details link show wg-user | grep -q 'tun type tun' || fail "wg-user is no TUN link"
[[ -S /run/wireguard/wg-user.sock ]] || fail "no wireguard-go socket for wg-user"
/usr/bin/kestrunectl down wg-user || { cat /tmp/daemon-userspace.out; fail "userspace down failed"; }
if ip -n "$NS1" link show wg-user 2>/dev/null; then fail "wg-user is still there"; fi
kill "$(pidof kestrune-service)"

# tmpfiles: daily files untouched for 30 days go, newer ones stay.
touch -d '40 days ago' /var/log/orvanel-service/orvanel-service.log.2000-01-01
touch /var/log/orvanel-service/orvanel-service.log.2099-01-01
systemd-tmpfiles --clean kestrune-service.conf
[[ ! -e /var/log/orvanel-service/orvanel-service.log.2000-01-01 ]] || fail "tmpfiles kept an old log file"
[[ -e /var/log/orvanel-service/orvanel-service.log.2099-01-01 ]] || fail "tmpfiles removed a fresh log file"

dpkg -r kestrune-service >/tmp/dpkg-r.out 2>&1 || { cat /tmp/dpkg-r.out; fail "dpkg -r failed"; }
[[ ! -e /usr/sbin/kestrune-service ]] || fail "dpkg -r left the daemon"
getent group kestrune >/dev/null || fail "removal must keep the group"
# The next test of the boot installs the package afresh.
dpkg --purge kestrune-service >/tmp/dpkg-purge.out 2>&1 || { cat /tmp/dpkg-purge.out; fail "dpkg --purge failed"; }
echo "installed, ran under $caps, removed"
