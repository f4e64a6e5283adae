#!/bin/bash
# The desktop most users have: NetworkManager manages the underlay, with
# systemd-resolved and no resolvconf command. A full tunnel with DNS is up
# (the daemon hands its DNS to resolved over D-Bus). Then NetworkManager is
# restarted, and the underlay is reconnected through it (its connection
# down and up again), while a ping runs towards an address only the tunnel
# reaches. After each: the tunnel's link, rules, routes and DNS are as they
# were, the ping still goes through the tunnel, not one packet of it reached
# the far side in the clear, and NetworkManager has not taken the tunnel's
# link over (it shows it unmanaged or external).
# Runs in the bed's systemd boot. Argument: the .deb.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
source "$KESTRUNE_VM_LIB/package.sh"
deb=$1
package_preconditions "$deb"
unit=kestrune-service
ifname=wg-nm
far4=203.0.113.7
package_journal_on_failure "$unit" NetworkManager systemd-resolved systemd-udevd
say() { echo "[${SECONDS} s] $*"; }
package_install "$deb"

# systemd-resolved alone, as its package sets it up on a desktop: no
# resolvconf command, /etc/resolv.conf its stub's.
tar -C "$KESTRUNE_VM_RESOLVED" -cf - lib usr/bin usr/lib usr/share/dbus-1 etc | tar -C / -xf - --keep-directory-symlink
rm -f /usr/sbin/resolvconf
! command -v resolvconf >/dev/null || fail "a resolvconf is left: $(command -v resolvconf)"
systemd-sysusers systemd-resolve.conf
# NetworkManager with udev, which tells it about links.
tar -C "$KESTRUNE_VM_NETWORK_MANAGER" --exclude=./.complete -cf - . | tar -C / -xf - --keep-directory-symlink
mkdir -p /etc/NetworkManager/conf.d
cat >/etc/NetworkManager/conf.d/90-kestrune-vm.conf <<'CONF'
[main]
dns=systemd-resolved
rc-manager=unmanaged
no-auto-default=*
CONF
systemctl daemon-reload
systemctl reload-or-restart dbus.service
systemctl restart systemd-resolved || fail "systemd-resolved did not start"
eventually resolvectl status || fail "systemd-resolved does not answer"
ln -sfn /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
systemctl start systemd-udevd || fail "systemd-udevd did not start"

# The far side: a WireGuard peer and an "internet" address in $NS2. A packet
# for that address that comes in the clear over the underlay is refused
# there by a rule of its own and counted (IpExt InNoRoutes; forwarding on,
# so that the refusal is counted as "no route").
KEY1=$(wg genkey) KEY2=$(wg genkey)
PUB1=$(wg pubkey <<<"$KEY1") PUB2=$(wg pubkey <<<"$KEY2")
fixture_system_peer
fixture_peer_wireguard wg0 "$KEY2" "$PORT2" "$TUNNEL2/24" "$PUB1" "$TUNNEL1/32"
ip -n "$NS2" link add internet type dummy
ip -n "$NS2" address add "$far4/32" dev internet
ip -n "$NS2" link set internet up
in_ns2 sysctl -qw net.ipv4.ip_forward=1
# The refusal comes before the look-up of local addresses, which moves.
ip -n "$NS2" rule add pref 100 lookup local
ip -n "$NS2" rule del pref 0 lookup local
ip -n "$NS2" rule add iif "$VETH2" to "$far4" unreachable pref 10
in_the_clear() { in_ns2 awk '$1 == "IpExt:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "InNoRoutes") f = i; n = 1 } else print $f }' /proc/net/netstat; }
# The counter counts: one ping sent in the clear is one more.
ip route add "$far4/32" via "$UNDERLAY2"
clear_before=$(in_the_clear)
! ping -c 1 -W 2 "$far4" >/dev/null 2>&1 || fail "$far4 answered in the clear"
(($(in_the_clear) == clear_before + 1)) || fail "the far side did not count a packet in the clear: $clear_before -> $(in_the_clear)"
ip route del "$far4/32" via "$UNDERLAY2"

# NetworkManager takes the underlay over with a connection of its own
# (Debian's udev rules leave veth links unmanaged unless told otherwise).
timeout 120 systemctl start NetworkManager || fail "NetworkManager did not start"
eventually nmcli general status || fail "NetworkManager does not answer"
udevadm settle --timeout=30 || true
nm_up() { nmcli connection up underlay >/dev/null; }
nmcli device set "$VETH1" managed yes
nmcli connection add type ethernet con-name underlay ifname "$VETH1" \
  ipv4.method manual ipv4.addresses "$UNDERLAY1/24" ipv6.method link-local >/dev/null ||
  fail "nmcli cannot add the underlay's connection"
eventually nm_up || fail "NetworkManager cannot bring the underlay up: $(nmcli device status)"
device_state() { nmcli -g GENERAL.STATE device show "$1" 2>/dev/null || echo gone; }
underlay_connected() { [[ $(device_state "$VETH1") == "100 (connected)" ]]; }
underlay_connected || fail "the underlay is $(device_state "$VETH1") in NetworkManager"
say "NetworkManager manages the underlay $VETH1; systemd-resolved, no resolvconf"

cat >/tmp/work/nm.conf <<CONF
[Interface]
PrivateKey = $KEY1
Address = $TUNNEL1/24
ListenPort = $PORT1
DNS = 192.0.2.53, 2001:db8::53, kestrune.test

[Peer]
PublicKey = $PUB2
Endpoint = $UNDERLAY2:$PORT2
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 1
CONF
chmod 0644 /tmp/work/nm.conf
systemctl start "$unit" || fail "systemctl start $unit failed"
eventually daemon_answers || fail "the daemon does not answer"
as_member timeout 120 kestrunectl up /tmp/work/nm.conf --name "$ifname" || fail "up $ifname failed"

# The tunnel as the host holds it: its link, its rules, its table, its DNS.
mark=$(printf '0x%x' "$(wg show "$ifname" fwmark)")
link_field() { resolvectl "$1" "$ifname" 2>/dev/null | sed -n "s/^Link [0-9]* ($ifname):[ ]*//p" | xargs; }
tunnel_state() {
  echo "== link"; ip -o address show dev "$ifname" | awk '{ print $3, $4 }'; ip -o link show "$ifname" | grep -o 'state [A-Z]*'
  echo "== rules"; { ip -4 rule show; ip -6 rule show; } | grep -e "$mark" -e suppress_prefixlength
  echo "== routes"; ip -4 route show table all | grep -w "$ifname"; ip -6 route show table all | grep -w "$ifname" | grep -v fe80
  echo "== dns"; link_field dns; link_field domain; link_field default-route
}
# NetworkManager left the link alone: not a device of a connection of its own.
left_alone() {
  local state
  state=$(device_state "$ifname")
  [[ $state == *unmanaged* || $state == *externally* ]] || fail "$1: NetworkManager holds $ifname: $state"
}
# A ping through the tunnel: the far peer's link received it.
ping_through() {
  local received
  received=$(in_ns2 wg show wg0 transfer | cut -f2)
  ping -c 1 -W 5 "$far4" >/dev/null || fail "$1: $far4 does not answer through $ifname"
  (($(in_ns2 wg show wg0 transfer | cut -f2) > received)) || fail "$1: the ping to $far4 did not go through $ifname"
}
ping_through "up"
eventually left_alone "up" || left_alone "up"
state=$(tunnel_state)
[[ $state == *"192.0.2.53 2001:db8::53"*"kestrune.test"*"yes"* ]] || fail "systemd-resolved does not hold the tunnel's DNS: $state"
clear_before=$(in_the_clear)
say "tunnel up: $ifname, $(device_state "$ifname") in NetworkManager"

# Each event with a ping running all along; afterwards the tunnel is as it was.
after_event() {
  local what=$1 pinger=$2 now
  sleep 3
  kill "$pinger" 2>/dev/null || true
  wait "$pinger" 2>/dev/null || true
  now=$(tunnel_state)
  [[ $now == "$state" ]] || fail "$what: the tunnel changed: $(diff <(echo "$state") <(echo "$now"))"
  ping_through "$what"
  left_alone "$what"
  (($(in_the_clear) == clear_before)) || fail "$what: $(($(in_the_clear) - clear_before)) packet(s) reached the far side in the clear"
  say "$what: link, rules, routes and DNS as before; nothing in the clear"
}

ping -i 0.2 "$far4" >/dev/null 2>&1 &
pinger=$!
timeout 120 systemctl restart NetworkManager || fail "NetworkManager did not restart"
eventually underlay_connected || fail "NetworkManager did not take the underlay back: $(nmcli device status)"
after_event "NetworkManager restarted" "$pinger"

ping -i 0.2 "$far4" >/dev/null 2>&1 &
pinger=$!
nmcli connection down underlay >/dev/null || fail "nmcli cannot take the underlay down"
sleep 2
eventually nm_up || fail "NetworkManager cannot bring the underlay up again"
after_event "underlay reconnected" "$pinger"

as_member timeout 120 kestrunectl down "$ifname" || fail "down $ifname failed"
[[ $(resolvectl dns) != *"($ifname)"* ]] || fail "systemd-resolved still holds $ifname"
[[ -z $({ ip -4 rule show; ip -6 rule show; } | grep -e "$mark") ]] || fail "rules left after down"
say "removed: nothing of $ifname left"
systemctl stop NetworkManager systemd-udevd "$unit" kestrune-service.socket
dpkg -P kestrune-service >/tmp/dpkg-p.out 2>&1 || { cat /tmp/dpkg-p.out; fail "dpkg -P failed"; }
