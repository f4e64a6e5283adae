#!/bin/bash
# Tunnels outlive their daemon under systemd. Two tunnels are up at once: a
# full tunnel on the kernel's WireGuard and a tunnel on wireguard-go, made
# while a drop-in forced the userspace backend, each with a DNS server that
# Debian's resolvconf holds. Then the daemon is restarted (`systemctl restart`),
# killed with SIGKILL (the unit's Restart= starts it again) and upgraded to a
# package one version up (postinst restarts it). After each, the new daemon
# has adopted both tunnels from its records: the same wireguard-go still
# serves, traffic goes through each tunnel, a statistics stream opens on
# each. Finally both are removed and the rules, routes, links, resolver
# state, nftables tables and processes are what they were before the first
# tunnel (the full tunnel's tables are checked while it serves); and so
# they are when a tunnel's link was deleted while the daemon was down.
# The wireguard-go tunnel also has a peer that cannot be reached, with a
# keepalive of a second: its handshake tries keep wireguard-go writing error
# lines, also while no daemon runs, and each must leave it alive.
# Runs in the bed's systemd boot, with Debian's resolvconf in place (before
# systemd_package.sh puts the other providers in its place).
# Argument: the .deb.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
source "$KESTRUNE_VM_LIB/package.sh"
deb=$1
package_preconditions "$deb"
unit=kestrune-service
package_journal_on_failure "$unit"
[[ -x /lib/resolvconf/list-records && $(readlink /etc/resolv.conf) == *run/resolvconf/resolv.conf ]] ||
  fail "Debian's resolvconf is not the resolver here"

full=wg-full          # kernel WireGuard, all traffic, DNS
user=wg-user          # wireguard-go, one peer address
far4=203.0.113.7      # reachable only through the full tunnel
USER_PORT=51822       # the userspace tunnel's peer listens here
USER_LOCAL=203.0.113.129
USER_PEER=203.0.113.130
UNREACHABLE=198.51.100.77  # no road leads there: an unreachable route

say() { echo "[${SECONDS} s] $*"; }
package_install "$deb"
say "installed"

# The far side: one WireGuard peer per tunnel in a namespace of its own, and
# an "internet" address behind the full tunnel's peer.
KEY1=$(wg genkey) KEY2=$(wg genkey) KEY3=$(wg genkey) KEY4=$(wg genkey)
PUB1=$(wg pubkey <<<"$KEY1") PUB2=$(wg pubkey <<<"$KEY2")
PUB3=$(wg pubkey <<<"$KEY3") PUB4=$(wg pubkey <<<"$KEY4")
fixture_system_peer
fixture_peer_wireguard wg0 "$KEY2" "$PORT2" "$TUNNEL2/24" "$PUB1" "$TUNNEL1/32"
fixture_peer_wireguard wg1 "$KEY4" "$USER_PORT" "$USER_PEER/25" "$PUB3" "$USER_LOCAL/32"
ip -n "$NS2" link add internet type dummy
ip -n "$NS2" address add "$far4/32" dev internet
ip -n "$NS2" link set internet up

cat >/tmp/work/full.conf <<CONF
[Interface]
PrivateKey = $KEY1
Address = $TUNNEL1/24
ListenPort = $PORT1
DNS = 192.0.2.53, 2001:db8::53, kestrune.test

[Peer]
PublicKey = $PUB2
Endpoint = $UNDERLAY2:$PORT2
AllowedIPs = 0.0.0.0/0, ::/0
CONF
cat >/tmp/work/user.conf <<CONF
[Interface]
PrivateKey = $KEY3
Address = $USER_LOCAL/25
DNS = 192.0.2.54

[Peer]
PublicKey = $PUB4
Endpoint = $UNDERLAY2:$USER_PORT
AllowedIPs = $USER_PEER/32

[Peer]
PublicKey = $(wg pubkey <<<"$(wg genkey)")
Endpoint = $UNREACHABLE:51820
AllowedIPs = 198.51.100.78/32
PersistentKeepalive = 1
CONF
chmod 0644 /tmp/work/full.conf /tmp/work/user.conf

# What the host holds apart from the tunnels: compared before and after.
wireguard_go_pids() { pgrep -x wireguard-go | sort || true; }
host_state() {
  echo "== rules"; ip -4 rule show; ip -6 rule show
  echo "== routes"; ip -4 route show table all; ip -6 route show table all
  echo "== links"; ip -o link show | sed 's/^[0-9]*: //; s/ qdisc.*//; s/<[^>]*>//'
  echo "== resolvconf"; ls /run/resolvconf/interface; cat /run/resolvconf/resolv.conf
  echo "== wireguard-go"; wireguard_go_pids
  echo "== nftables"; nft list tables
  echo "== records"; ls /run/kestrune-service /run/wireguard 2>&1 || true
}
# The first daemon serves with wireguard-go, forced by a drop-in.
dropin=/run/systemd/system/$unit.service.d
mkdir -p "$dropin"
printf '[Service]\nEnvironment=KESTRUNE_WIREGUARD_BACKEND=userspace\n' >"$dropin/backend.conf"
systemctl daemon-reload
timeout 120 systemctl start "$unit" || fail "systemctl start $unit failed"
eventually daemon_answers || fail "the daemon does not answer"
# The veth's link-local address gets its local route once its duplicate
# address detection is over.
settled() { [[ -z $(ip -6 address show dev "$VETH1" tentative) ]]; }
eventually settled || fail "$VETH1 keeps a tentative address"
# Every send to the unreachable peer fails (a route of type unreachable ends
# the look-up, also before the full tunnel's own table).
ip route add unreachable "$UNREACHABLE/32"
before=$(host_state)

main_pid() { systemctl show -p MainPID --value "$unit"; }
journal_cursor() { journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }
up() {
  as_member timeout 120 kestrunectl up "/tmp/work/$1.conf" --name "$2" || fail "up $2 failed"
  ip link set "$2" up
}

# The stream reports the peer as handshaken, with traffic both ways.
stream_shows_traffic() {
  local ifname=$1 peer=$2 json
  json=$(as_member timeout 60 kestrunectl show "$ifname" --once --json) || fail "$ifname: no statistics stream"
  python3 - "$json" "$peer" <<'PY' || fail "$ifname: the stream did not report the handshaken peer: $json"
import json, sys
update = json.loads(sys.argv[1])
peer = next(p for p in update["peers"] if p["public_key"] == sys.argv[2])
assert peer["latest_handshake"] > 0 and peer["rx_bytes"] > 0 and peer["tx_bytes"] > 0, peer
PY
}

# A ping through a tunnel: the far peer's link (in $NS2) received it, which
# no other road would make it do.
ping_through() {
  local ifname=$1 peer_link=$2 address=$3 received
  received=$(in_ns2 wg show "$peer_link" transfer | cut -f2)
  ping -c 1 -W 5 "$address" >/dev/null || fail "$when: $address does not answer through $ifname"
  (($(in_ns2 wg show "$peer_link" transfer | cut -f2) > received)) || fail "$when: the ping to $address did not go through $ifname"
}

# Both tunnels carry traffic, each on its backend, and stream statistics.
both_serve() {
  local when=$1
  [[ $(ip -details link show "$full") == *"wireguard"* ]] || fail "$when: $full is no kernel WireGuard link"
  [[ $(ip -details link show "$user") == *"tun type tun"* ]] || fail "$when: $user is no TUN link"
  [[ -S /run/wireguard/$user.sock ]] || fail "$when: no wireguard-go socket for $user"
  # The full tunnel's own nftables tables, added from inside the unit's sandbox.
  local tables
  tables=$(nft list tables)
  [[ $tables == *"table ip kestrune-$full"* && $tables == *"table ip6 kestrune-$full"* ]] ||
    fail "$when: the nftables tables of $full are missing: $tables"
  [[ $tables != *"kestrune-$user"* ]] || fail "$when: the split tunnel $user has an nftables table: $tables"
  ping_through "$full" wg0 "$far4"
  ping_through "$user" wg1 "$USER_PEER"
  stream_shows_traffic "$full" "$PUB2"
  stream_shows_traffic "$user" "$PUB4"
  grep -qx 'nameserver 192.0.2.53' "/run/resolvconf/interface/$full" || fail "$when: resolvconf lost the record of $full"
  grep -qx 'nameserver 192.0.2.54' "/run/resolvconf/interface/$user" || fail "$when: resolvconf lost the record of $user"
}

say "a tunnel on wireguard-go"
up user "$user"
child=$(wireguard_go_pids)
[[ -n $child && $child != *$'\n'* ]] || fail "not one wireguard-go for $user: ${child:-none}"
say "a full tunnel on the kernel's WireGuard, the drop-in gone"
journal_since() { journalctl -u "$unit" --after-cursor="$cursor" -o cat; }
adopted() { [[ $(journal_since) == *"Interface $1 of an earlier run is adopted ($2 backend)"* ]]; }
cursor=$(journal_cursor)
rm -r "$dropin"
systemctl daemon-reload
timeout 120 systemctl restart "$unit" || fail "restart with the automatic backend failed"
eventually adopted "$user" userspace || fail "a daemon on the automatic backend did not adopt $user: $(journal_since)"
up full "$full"
both_serve "both up"
say "both up: $full (kernel) and $user (wireguard-go $child) carry traffic"

# The manager starts a unit at most 5 times in 10 s; these tests' pace is
# not a crash loop.
forget_starts() { systemctl reset-failed "$unit"; }
# The unit is active with a main process other than the given one.
replaced() {
  local pid
  pid=$(main_pid)
  [[ $(systemctl show -p ActiveState --value "$unit") == active && $pid != 0 && $pid != "$1" ]]
}
# After the daemon was replaced: a new main process, both tunnels adopted
# from their records, the same wireguard-go, traffic and streams.
output=/run/wireguard/$user.output
output_size() { stat -c %s "$output" 2>/dev/null || echo 0; }
# wireguard-go wrote an error line about the unreachable peer since the
# given size (a file the daemon empties past its limit counts as written).
wrote_since() { (($(output_size) != $1)) && grep -q 'ERROR' "$output"; }
adopted_and_serving() {
  local when=$1 old=$2 pid
  eventually replaced "$old" || fail "$when: no new daemon: $(systemctl show -p ActiveState -p MainPID "$unit" | xargs)"
  pid=$(main_pid)
  ! kill -0 "$old" 2>/dev/null || fail "$when: the old daemon ($old) still runs"
  eventually wrote_since "$written" || fail "$when: wireguard-go wrote nothing about its unreachable peer since the daemon stopped"
  eventually daemon_answers || fail "$when: the new daemon does not answer"
  eventually adopted "$full" kernel || fail "$when: $full was not adopted: $(journal_since)"
  eventually adopted "$user" userspace || fail "$when: $user was not adopted: $(journal_since)"
  [[ $(wireguard_go_pids) == "$child" ]] || fail "$when: wireguard-go was $child, now: $(wireguard_go_pids)"
  both_serve "$when"
  say "$when: new daemon $pid adopted $full and $user; both carry traffic and stream"
}

forget_starts
old=$(main_pid)
cursor=$(journal_cursor)
written=$(output_size)
timeout 120 systemctl restart "$unit" || fail "systemctl restart failed"
adopted_and_serving "systemctl restart" "$old"

forget_starts
old=$(main_pid)
cursor=$(journal_cursor)
written=$(output_size)
kill -KILL "$old"
adopted_and_serving "kill -9 of the daemon" "$old"
[[ $(journal_since) == *"Scheduled restart job"* ]] || fail "the manager did not restart the killed daemon itself"

forget_starts
old=$(main_pid)
cursor=$(journal_cursor)
written=$(output_size)
next=$(package_next_version "$deb" /tmp/work/upgrade)
dpkg -i --force-depends "$next" >/tmp/dpkg-upgrade.out 2>&1 || { cat /tmp/dpkg-upgrade.out; fail "the upgrade failed"; }
[[ $(dpkg-query -W -f '${Version}' kestrune-service) == *+1 ]] || fail "not upgraded"
adopted_and_serving "upgrade" "$old"

say "removing both"
as_member timeout 120 kestrunectl down "$full" || fail "down $full failed"
as_member timeout 120 kestrunectl down "$user" || fail "down $user failed"
for _ in $(seq 300); do [[ -z $(wireguard_go_pids) ]] && break; sleep 0.1; done
after=$(host_state)
[[ $after == "$before" ]] || fail "the host differs from before the tunnels: $(diff <(echo "$before") <(echo "$after"))"
say "removed: rules, routes, links, resolvconf, processes and records as before the tunnels"

# A tunnel whose link went while the daemon was down: the next run removes
# its rules and resolver entry.
up full "$full"
systemctl stop "$unit" || fail "systemctl stop failed"
ip link del "$full"
forget_starts
cursor=$(journal_cursor)
timeout 120 systemctl start "$unit" || fail "systemctl start failed"
eventually daemon_answers || fail "the daemon does not answer"
gone() { [[ $(journal_since) == *"Interface $full of an earlier run is gone; its rules and DNS entry were removed"* ]]; }
eventually gone || fail "no word of the gone $full: $(journal_since)"
after=$(host_state)
[[ $after == "$before" ]] || fail "the gone tunnel left: $(diff <(echo "$before") <(echo "$after"))"
say "a tunnel deleted while the daemon was down: its rules and DNS entry went at the next start"

# The package goes as the lifecycle test left it, for the boot's later tests.
dpkg -P kestrune-service >/tmp/dpkg-p.out 2>&1 || { cat /tmp/dpkg-p.out; fail "dpkg -P failed"; }
say "purged"
