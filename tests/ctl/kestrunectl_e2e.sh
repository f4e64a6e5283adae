#!/bin/bash
# kestrunectl against the daemon on the real kernel: `up` a configuration
# file, traffic through the tunnel to a peer namespace, `show` reports the
# peer, a refused file sends nothing, the socket's permissions are explained,
# `down` removes the interface.
# Arguments: the kestrune-service and kestrunectl executables.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
daemon=$1
ctl=$2
socket=/var/run/orvanel.socket

fixture_two_namespaces
KEY1=$(wg genkey)
KEY2=$(wg genkey)
PUB1=$(wg pubkey <<<"$KEY1")
PUB2=$(wg pubkey <<<"$KEY2")

# The peer's host name resolves through this test's own /etc/hosts.
cp /etc/hosts /tmp/hosts
echo "$UNDERLAY2 peer-two.kestrune.test" >>/tmp/hosts
mount --bind /tmp/hosts /etc/hosts

# The far side, made with ip and wg.
ip -n "$NS2" link add wg0 type wireguard
in_ns2 wg set wg0 private-key <(printf '%s\n' "$KEY2") listen-port "$PORT2" \
  peer "$PUB1" endpoint "$UNDERLAY1:$PORT1" allowed-ips "$TUNNEL1/32"
ip -n "$NS2" address add "$TUNNEL2/24" dev wg0
ip -n "$NS2" link set wg0 up

# The daemon serves in the first namespace; its socket is a path, reachable
# from here.
in_ns1 "$daemon" --stats-period 1 >/tmp/daemon.out 2>&1 &
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
[[ -S $socket ]] || { cat /tmp/daemon.out; fail "the daemon made no socket"; }

cat >/tmp/work/tunnel.conf <<CONF
# written like wg-quick's files
[Interface]
PrivateKey = $KEY1
Address = $TUNNEL1/24
ListenPort = $PORT1
DNS = 192.0.2.53, kestrune.test

[Peer]
PublicKey = $PUB2
Endpoint = peer-two.kestrune.test:$PORT2
AllowedIPs = $TUNNEL2/32
PersistentKeepalive = 25
CONF

# A refused file: line and key named, no key shown, nothing created.
{ sed '/^\[Peer\]/,$d' /tmp/work/tunnel.conf; echo "MTU = 1280"; } >/tmp/work/refused.conf
if "$ctl" up /tmp/work/refused.conf --name wg-refused 2>/tmp/refused.err; then fail "a file with MTU 1280 was accepted"; fi
grep -q "refused.conf:[0-9]*: 'MTU' is not supported" /tmp/refused.err || { cat /tmp/refused.err; fail "no file:line for MTU"; }
if grep -qF -e "$KEY1" -e "$PUB2" /tmp/refused.err; then fail "a key reached the error"; fi
if ip -n "$NS1" link show wg-refused 2>/dev/null; then fail "a refused file created an interface"; fi

"$ctl" up /tmp/work/tunnel.conf --name wg-e2e || { cat /tmp/daemon.out; fail "up failed"; }
[[ $(ip -n "$NS1" -details link show wg-e2e) == *wireguard* ]] || fail "no WireGuard link wg-e2e"
in_ns1 wg show wg-e2e endpoints | grep -qF "$PUB2	$UNDERLAY2:$PORT2" || fail "the endpoint was not resolved to $UNDERLAY2"
[[ $(in_ns1 wg show wg-e2e private-key) == "$KEY1" ]] || fail "the private key did not reach the kernel"
[[ $(in_ns1 wg show wg-e2e persistent-keepalive) == *"	25" ]] || fail "keepalive not set"
grep -q 'nameserver 192.0.2.53' /run/resolvconf/interface/* 2>/dev/null || fail "the DNS server did not reach resolvconf"

in_ns1 ip link set wg-e2e up
in_ns1 ping -c 2 -W 5 "$TUNNEL2" || fail "no ping through the tunnel made by kestrunectl"

json=$(timeout 20 "$ctl" show wg-e2e --once --json) || fail "show --once --json failed"
echo "show: $json"
python3 - "$json" "$PUB2" "$UNDERLAY2:$PORT2" "$TUNNEL2/32" <<'PY' || fail "show did not report the peer"
import json, sys
update, key, endpoint, allowed = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
assert update["interface"] == "wg-e2e" and update["listen_port"] == 51820, update
peer = next(p for p in update["peers"] if p["public_key"] == key)
assert peer["endpoint"] == endpoint and peer["allowed_ips"] == [allowed], peer
assert peer["latest_handshake"] > 0 and peer["rx_bytes"] > 0 and peer["tx_bytes"] > 0, peer
assert peer["persistent_keepalive"] == 25, peer
PY

text=$(NO_COLOR=1 timeout 20 "$ctl" show wg-e2e --once)
echo "$text"
[[ $text == *"peer: $PUB2"* && $text == *"latest handshake: "*" ago"* && $text == *"transfer: "*" received, "*" sent"* ]] ||
  fail "show's text lacks the peer"
[[ $text != *$'\e['* ]] || fail "colour although NO_COLOR is set and output is no terminal"

# Ctrl-C ends a following show cleanly and at once.
"$ctl" show wg-e2e >/tmp/follow.out 2>&1 &
follower=$!
sleep 2
kill -INT "$follower"
status=0
timeout 5 tail --pid="$follower" -f /dev/null || fail "show did not stop on SIGINT"
wait "$follower" || status=$?
((status == 0)) || { cat /tmp/follow.out; fail "show ended with $status on SIGINT"; }

# Another user: refused with the group named; in the group, the daemon answers.
if setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" down wg-e2e 2>/tmp/nobody.err; then
  fail "a user outside the group reached the daemon"
fi
grep -q 'add your user to the group "kestrune"' /tmp/nobody.err || { cat /tmp/nobody.err; fail "no group hint"; }
gid=$(getent group kestrune | cut -d: -f3)
if setpriv --reuid=65534 --regid=65534 --groups="$gid" "$ctl" down wg-absent 2>/tmp/member.err; then
  fail "removing a missing interface succeeded"
fi
grep -q '^kestrunectl: kestrune-service has no tunnel wg-absent' /tmp/member.err || { cat /tmp/member.err; fail "no answer from the daemon"; }

"$ctl" down wg-e2e || fail "down failed"
if ip -n "$NS1" link show wg-e2e 2>/dev/null; then fail "wg-e2e is still there after down"; fi

echo "kestrunectl: up, show, down through the daemon"
