# The common fixture of guest tests (source it from bash):
#
#   source "$KESTRUNE_VM_LIB/fixture.sh"
#   fixture_two_namespaces        # namespaces $NS1 and $NS2, veth 192.0.2.1/24 <-> 192.0.2.2/24
#   fixture_wireguard_pair wg0    # a WireGuard link in each, peered, 198.51.100.1/24 <-> .2/24
#   in_ns1 ping -c 1 -W 5 198.51.100.2
#
# The namespaces die with the test's own namespaces when it ends, so a test
# need not clean up.

NS1=kestrune-one
NS2=kestrune-two
VETH1=veth-one
VETH2=veth-two
UNDERLAY1=192.0.2.1
UNDERLAY2=192.0.2.2
TUNNEL1=198.51.100.1
TUNNEL2=198.51.100.2
PORT1=51820
PORT2=51821

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

in_ns1() { ip netns exec "$NS1" "$@"; }
in_ns2() { ip netns exec "$NS2" "$@"; }

fixture_two_namespaces() {
  ip netns add "$NS1"
  ip netns add "$NS2"
  ip -n "$NS1" link set lo up
  ip -n "$NS2" link set lo up
  ip -n "$NS1" link add "$VETH1" type veth peer name "$VETH2" netns "$NS2"
  ip -n "$NS1" address add "$UNDERLAY1/24" dev "$VETH1"
  ip -n "$NS2" address add "$UNDERLAY2/24" dev "$VETH2"
  ip -n "$NS1" link set "$VETH1" up
  ip -n "$NS2" link set "$VETH2" up
}

# Creates WireGuard link <ifname> in both namespaces with fresh keys, each the
# other's peer over the veth pair, and sets KEY1/KEY2 (private, Base64) and
# PUB1/PUB2 (public). Allowed IPs: the other side's tunnel address /32.
fixture_wireguard_pair() {
  local ifname=${1:-wg0}
  KEY1=$(wg genkey)
  KEY2=$(wg genkey)
  PUB1=$(wg pubkey <<<"$KEY1")
  PUB2=$(wg pubkey <<<"$KEY2")
  ip -n "$NS1" link add "$ifname" type wireguard
  ip -n "$NS2" link add "$ifname" type wireguard
  in_ns1 wg set "$ifname" private-key <(printf '%s\n' "$KEY1") listen-port "$PORT1" \
    peer "$PUB2" endpoint "$UNDERLAY2:$PORT2" allowed-ips "$TUNNEL2/32"
  in_ns2 wg set "$ifname" private-key <(printf '%s\n' "$KEY2") listen-port "$PORT2" \
    peer "$PUB1" endpoint "$UNDERLAY1:$PORT1" allowed-ips "$TUNNEL1/32"
  ip -n "$NS1" address add "$TUNNEL1/24" dev "$ifname"
  ip -n "$NS2" address add "$TUNNEL2/24" dev "$ifname"
  ip -n "$NS1" link set "$ifname" up
  ip -n "$NS2" link set "$ifname" up
}

# Under systemd, where a test shares the system's network namespace: the far
# side in namespace $NS2 of its own, joined to the test's namespace by the
# veth pair, $UNDERLAY1 here and $UNDERLAY2 there. The pair an earlier test
# of the same boot left is removed first (the link synchronously, before its
# namespace, whose own teardown the kernel defers).
fixture_system_peer() {
  ip link del "$VETH1" 2>/dev/null || true
  ip netns del "$NS2" 2>/dev/null || true
  ip netns add "$NS2"
  ip -n "$NS2" link set lo up
  ip link add "$VETH1" type veth peer name "$VETH2" netns "$NS2"
  ip address add "$UNDERLAY1/24" dev "$VETH1"
  ip -n "$NS2" address add "$UNDERLAY2/24" dev "$VETH2"
  ip link set "$VETH1" up
  ip -n "$NS2" link set "$VETH2" up
}

# A WireGuard link in $NS2 that serves one client: its private key, its
# listen port, its own address with prefix, and the client's public key and
# tunnel address (the peer's only allowed IP).
#   fixture_peer_wireguard wg0 "$KEY2" "$PORT2" "$TUNNEL2/24" "$PUB1" "$TUNNEL1/32"
fixture_peer_wireguard() {
  local ifname=$1 key=$2 port=$3 address=$4 client=$5 client_address=$6
  ip -n "$NS2" link add "$ifname" type wireguard
  in_ns2 wg set "$ifname" private-key <(printf '%s\n' "$key") listen-port "$port" peer "$client" allowed-ips "$client_address"
  ip -n "$NS2" address add "$address" dev "$ifname"
  ip -n "$NS2" link set "$ifname" up
}
