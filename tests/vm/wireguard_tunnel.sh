#!/bin/bash
# Proves the bed: two namespaces peered over real kernel WireGuard links made
# with ip and wg exchange a ping, and wg then reports the handshake and the
# traffic.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"

fixture_two_namespaces
in_ns1 ping -c 1 -W 5 "$UNDERLAY2" >/dev/null || fail "the veth pair carries no traffic"

fixture_wireguard_pair wg0
[[ $(ip -n "$NS1" -details link show wg0) == *wireguard* ]] || fail "wg0 is not of kind wireguard"

in_ns1 ping -c 2 -W 5 "$TUNNEL2" || fail "no ping through the tunnel"

# wg show all dump: one line per interface, then one per peer:
# ifname peer psk endpoint allowed-ips latest-handshake rx tx keepalive
check_peer() {
  local ns=$1 expected_peer=$2 expected_endpoint=$3 line
  line=$(ip netns exec "$ns" wg show all dump | awk -F '\t' 'NF == 9')
  echo "$ns: $line"
  read -r ifname peer _ endpoint _ handshake rx tx _ <<<"$line"
  [[ $ifname == wg0 ]] || fail "$ns: peer on '$ifname'"
  [[ $peer == "$expected_peer" ]] || fail "$ns: peer $peer, expected $expected_peer"
  [[ $endpoint == "$expected_endpoint" ]] || fail "$ns: endpoint $endpoint"
  ((handshake > 0)) || fail "$ns: no handshake"
  ((rx > 0 && tx > 0)) || fail "$ns: rx $rx, tx $tx"
}
check_peer "$NS1" "$PUB2" "$UNDERLAY2:$PORT2"
check_peer "$NS2" "$PUB1" "$UNDERLAY1:$PORT1"

[[ $(in_ns2 wg show wg0 private-key) == "$KEY2" ]] || fail "the private key did not reach the kernel"
echo "tunnel up: handshake done, counters moving"
