#!/bin/bash
# The package as installed on a desktop: systemd is PID 1, the .deb is
# installed with dpkg, `systemctl start kestrune-service` runs the daemon
# under its unit's whole sandbox, and a member of the group "kestrune" drives
# it with kestrunectl: a full tunnel with DNS, with Debian's resolvconf, with
# openresolv, then with systemd-resolved running as its own unit; traffic through the
# tunnel, a statistics stream, removal; the same with the userspace backend
# (wireguard-go) forced, which the unit's sandbox must allow (/dev/net/tun,
# /run/wireguard). All of it within the unit's narrow sandbox: of /run only
# /run/wireguard, /run/resolvconf and its own state directory, of /proc/sys
# only src_valid_mark. Then the journal (one entry per event,
# with its priority), `systemctl stop` and `systemctl restart`.
# Runs in the bed's systemd boot (kestrune_vm_test ... INIT systemd).
# Argument: the .deb.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
deb=$1
[[ -f $deb ]] || fail "no package at $deb: build it first (ctest -R package_deb)"
[[ $(cat /proc/1/comm) == systemd ]] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
unit=kestrune-service
ifname=wg-desk
far4=203.0.113.7

journal_dump() { timeout 30 journalctl -u "$unit" --no-pager -o short-monotonic | tail -n 60; }
trap 'status=$?; if ((status)); then echo "---- journal of $unit"; journal_dump; timeout 30 systemctl status "$unit" --no-pager || true; fi' EXIT

# Waits (bounded) until a command succeeds.
eventually() {
  local tries
  for tries in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# The host's root may hold Docker's policy-rc.d, which forbids maintainer
# scripts to start anything; a desktop has none.
rm -f /usr/sbin/policy-rc.d
# man-db's trigger would rebuild the index of every manual page of the
# host's root the guest runs on: minutes under emulation, for nothing.
rm -f /var/lib/man-db/auto-update
dpkg -i --force-depends "$deb" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i failed"; }
gid=$(getent group kestrune | cut -d: -f3) || fail "no group kestrune after installing"
# A member of the group, as the desktop client runs.
as_member() { setpriv --reuid=65534 --regid=65534 --groups="$gid" "$@"; }
# The daemon answers a member: removing a missing interface is refused with
# INTERNAL, which only the daemon can say.
daemon_answers() {
  local said
  said=$(as_member timeout 60 kestrunectl down wg-absent 2>&1) || true
  [[ $said == *"INTERNAL (13)"* ]]
}

# The far side in a namespace of its own, joined to the system's namespace
# (where the unit's daemon lives) by a veth pair: a WireGuard peer and an
# "internet" address reachable only through the tunnel.
KEY1=$(wg genkey)
KEY2=$(wg genkey)
PUB1=$(wg pubkey <<<"$KEY1")
PUB2=$(wg pubkey <<<"$KEY2")
ip netns add "$NS2"
ip -n "$NS2" link set lo up
ip link add "$VETH1" type veth peer name "$VETH2" netns "$NS2"
ip address add "$UNDERLAY1/24" dev "$VETH1"
ip -n "$NS2" address add "$UNDERLAY2/24" dev "$VETH2"
ip link set "$VETH1" up
ip -n "$NS2" link set "$VETH2" up
ip -n "$NS2" link add wg0 type wireguard
in_ns2 wg set wg0 private-key <(printf '%s\n' "$KEY2") listen-port "$PORT2" peer "$PUB1" allowed-ips "$TUNNEL1/32"
ip -n "$NS2" address add "$TUNNEL2/24" dev wg0
ip -n "$NS2" link set wg0 up
ip -n "$NS2" link add internet type dummy
ip -n "$NS2" address add "$far4/32" dev internet
ip -n "$NS2" link set internet up

cat >/tmp/work/desk.conf <<CONF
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
chmod 0644 /tmp/work/desk.conf
rules() { ip -4 rule show; ip -6 rule show; }
baseline=$(rules)

systemctl start "$unit" || fail "systemctl start $unit failed"
eventually test -S /var/run/orvanel.socket || fail "the unit made no socket"
[[ $(stat -c '%G %a' /var/run/orvanel.socket) == "kestrune 660" ]] || fail "socket: $(stat -c '%G %a' /var/run/orvanel.socket)"

# One round: up as a member, traffic through the tunnel, a statistics stream,
# the provider's record, down, nothing left.
# Arguments: the provider's name, a command that succeeds when the provider
# holds the servers and domain, one that succeeds when it holds nothing;
# optionally a command that checks more while the tunnel is up.
tunnel_round() {
  local provider=$1 holds=$2 forgot=$3 while_up=${4:-true}
  echo "$provider: up"
  as_member timeout 120 kestrunectl up /tmp/work/desk.conf --name "$ifname" || fail "$provider: up failed under the unit"
  ip link set "$ifname" up
  ping -c 2 -W 5 "$far4" >/dev/null || fail "$provider: $far4 does not answer through the tunnel"
  $while_up
  local json
  json=$(as_member timeout 60 kestrunectl show "$ifname" --once --json) || fail "$provider: show failed"
  python3 - "$json" "$PUB2" <<'PY' || fail "$provider: the stream did not report the handshaken peer: $json"
import json, sys
update = json.loads(sys.argv[1])
peer = next(p for p in update["peers"] if p["public_key"] == sys.argv[2])
assert peer["latest_handshake"] > 0 and peer["rx_bytes"] > 0 and peer["tx_bytes"] > 0, peer
PY
  $holds || fail "$provider: does not hold the tunnel's DNS"
  as_member timeout 120 kestrunectl down "$ifname" || fail "$provider: down failed under the unit"
  ! ip link show "$ifname" 2>/dev/null || fail "$provider: $ifname is still there"
  [[ $(rules) == "$baseline" ]] || fail "$provider: rules after down: $(rules)"
  $forgot || fail "$provider: still holds DNS for $ifname after down"
  echo "$provider: up, traffic, stream, down under the unit"
}

# Debian's resolvconf (the bed's own).
debian_holds() {
  local record
  record=$(cat "/run/resolvconf/interface/$ifname")
  [[ $record == *"nameserver 192.0.2.53"* && $record == *"nameserver 2001:db8::53"* && $record == *"search kestrune.test"* ]]
}
debian_forgot() { [[ ! -e /run/resolvconf/interface/$ifname ]]; }
tunnel_round resolvconf debian_holds debian_forgot

# openresolv as a desktop has it: its resolvconf and subscribers, and
# /etc/resolv.conf a plain file that openresolv generates from what the
# system's other programs gave it. The unit's view of /etc/resolv.conf is
# fixed when it starts, so the service is restarted after the change of
# provider, as the README says.
rm -rf /lib/resolvconf /run/resolvconf
tar -C "$KESTRUNE_VM_OPENRESOLV" -cf - sbin lib etc | tar -C / -xf - --keep-directory-symlink
rm -f /etc/resolv.conf
printf '# Generated by resolvconf\nnameserver 192.0.2.1\n' >/etc/resolv.conf
timeout 120 systemctl restart "$unit" || fail "restart for openresolv failed"
eventually daemon_answers || fail "the restarted daemon does not answer"
open_holds() {
  local record
  record=$(resolvconf -l "$ifname")
  [[ $record == *"nameserver 192.0.2.53"* && $record == *"nameserver 2001:db8::53"* && $record == *"search kestrune.test"* ]] &&
    grep -q '^nameserver 192.0.2.53$' /etc/resolv.conf
}
open_forgot() {
  [[ $(resolvconf -l "$ifname" 2>/dev/null) != *nameserver* ]] && ! grep -q '192.0.2.53' /etc/resolv.conf
}
tunnel_round openresolv open_holds open_forgot

# systemd-resolved as its own unit, its resolvconf in place as its package
# sets it up.
tar -C "$KESTRUNE_VM_RESOLVED" -cf - lib usr/bin usr/lib usr/share/dbus-1 etc | tar -C / -xf - --keep-directory-symlink
ln -sfn /usr/bin/resolvectl /usr/sbin/resolvconf
systemd-sysusers systemd-resolve.conf
systemctl daemon-reload
systemctl reload-or-restart dbus.service
systemctl start systemd-resolved || fail "systemd-resolved did not start"
eventually resolvectl status || fail "systemd-resolved does not answer"
link_field() { resolvectl "$1" "$ifname" 2>/dev/null | sed -n "s/^Link [0-9]* ($ifname):[ ]*//p" | xargs; }
resolved_holds() { [[ $(link_field dns) == "192.0.2.53 2001:db8::53" && $(link_field domain) == "kestrune.test" ]]; }
resolved_forgot() { [[ $(resolvectl dns) != *"($ifname)"* ]]; }
tunnel_round systemd-resolved resolved_holds resolved_forgot

# The userspace backend under the same sandbox, forced by a drop-in that sets
# only the variable: wireguard-go, the daemon's child, must open /dev/net/tun
# in the unit's private /dev and put its socket in /run/wireguard.
mkdir -p "/run/systemd/system/$unit.service.d"
printf '[Service]\nEnvironment=KESTRUNE_WIREGUARD_BACKEND=userspace\n' >"/run/systemd/system/$unit.service.d/backend.conf"
systemctl daemon-reload
timeout 120 systemctl restart "$unit" || fail "restart with the userspace backend failed"
eventually daemon_answers || fail "the daemon with the userspace backend does not answer"
unit_processes() { cat "/sys/fs/cgroup$(systemctl show -p ControlGroup --value "$unit")/cgroup.procs"; }
wireguard_go_in_unit() {
  local pid
  for pid in $(unit_processes); do [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && return 0; done
  return 1
}
userspace_serves() {
  local main_pid hidden
  main_pid=$(systemctl show -p MainPID --value "$unit")
  # The private /dev holds the TUN device and still no physical device.
  [[ -c /proc/$main_pid/root/dev/net/tun ]] || fail "no /dev/net/tun in the unit's /dev"
  for hidden in mem port ttyS0 ttyS1; do
    [[ ! -e /proc/$main_pid/root/dev/$hidden ]] || fail "/dev/$hidden is visible to the unit"
  done
  [[ $(ip -details link show "$ifname") == *"tun type tun"* ]] || fail "userspace: $ifname is no TUN link"
  [[ -S /run/wireguard/$ifname.sock ]] || fail "userspace: no socket in /run/wireguard"
  [[ $(stat -c '%U %a' /run/wireguard) == "root 700" ]] || fail "/run/wireguard: $(stat -c '%U %a' /run/wireguard)"
  wireguard_go_in_unit || fail "userspace: no wireguard-go in the unit's cgroup: $(unit_processes)"
  [[ $(wg show "$ifname" peers) == "$PUB2" ]] || fail "userspace: wg show $ifname peers: $(wg show "$ifname" peers)"
  eventually bash -c "journalctl -u $unit -o cat | grep -qF 'Interface $ifname uses the userspace WireGuard backend (wireguard-go)'" ||
    fail "userspace: the journal does not name the backend"
}
tunnel_round "userspace backend" resolved_holds resolved_forgot userspace_serves
[[ ! -e /run/wireguard/$ifname.sock ]] || fail "userspace: the socket outlived the removal"
for _ in $(seq 300); do wireguard_go_in_unit || break; sleep 0.1; done
! wireguard_go_in_unit || fail "userspace: wireguard-go outlived the removal"
rm -r "/run/systemd/system/$unit.service.d"
systemctl daemon-reload
timeout 120 systemctl restart "$unit" || fail "restart with the automatic backend failed"
eventually daemon_answers || fail "the daemon with the automatic backend does not answer"

# The journal: one entry per event, each with its priority; errors findable.
journal_has() { journalctl -u "$unit" --no-pager -o cat "$@"; }
as_member kestrunectl down wg-absent 2>/dev/null && fail "removing a missing interface succeeded"
eventually bash -c "journalctl -u $unit -p err -o cat | grep -q 'Failed to remove WireGuard interface wg-absent'" ||
  fail "journalctl -p err does not show the failed removal"
[[ $(journal_has -p err) != *"started, listening"* ]] || fail "journalctl -p err shows the INFO start line"
journalctl -u "$unit" --no-pager -o json >/tmp/journal.json
python3 - /tmp/journal.json <<'PY' || fail "the journal's entries are not one readable line per event"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1])]
messages = [e for e in entries if e.get("_TRANSPORT") == "stdout"]
assert messages, "no entries from the daemon's standard output"
for e in messages:
    text = e["MESSAGE"]
    assert isinstance(text, str), "blob data: %r" % (text,)
    assert "\x1b" not in text and "\n" not in text, "escape or line break: %r" % text
    assert not text.startswith("<"), "the priority prefix was not taken: %r" % text
started = [e for e in messages if "Kestrune daemon version 1.5.3 started, listening on socket /var/run/orvanel.socket" in e["MESSAGE"]]
assert started and all(e["PRIORITY"] == "6" for e in started), started
errors = [e for e in messages if "Failed to remove WireGuard interface wg-absent" in e["MESSAGE"]]
assert errors and all(e["PRIORITY"] == "3" for e in errors), errors
print("%d journal entries from the daemon, one line each; INFO at 6, ERROR at 3" % len(messages))
PY

# Stop: the daemon ends on the manager's SIGTERM at once, which counts as a
# clean stop; its socket stays with the manager, which starts the daemon
# again on the next connection.
# The manager's own lines tell how the stop went (the unit's state itself is
# forgotten once it is inactive): "Deactivated successfully", not a timeout,
# a SIGKILL or a failed result.
first=$(systemctl show -p MainPID --value "$unit")
cursor=$(journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p')
systemctl stop "$unit" || fail "systemctl stop failed"
! kill -0 "$first" 2>/dev/null || fail "the daemon outlived systemctl stop"
eventually bash -c "journalctl -u $unit --after-cursor='$cursor' -o cat | grep -q 'Deactivated successfully'" || {
  journalctl -u "$unit" --after-cursor="$cursor" -o cat; fail "the stop was not clean"; }
stop_lines=$(journalctl -u "$unit" --after-cursor="$cursor" -o cat)
echo "$stop_lines"
if grep -Eiq 'timed out|SIGKILL|Killing|Failed with result' <<<"$stop_lines"; then fail "the stop was not clean"; fi
[[ -S /var/run/orvanel.socket ]] || fail "the socket file is gone after the daemon stopped"
[[ $(systemctl show -p ActiveState --value "$unit.socket") == active ]] || fail "stopping the daemon stopped its socket"
echo "stopped; the socket stays with the manager"
# With its socket stopped too, nothing answers and the socket file is gone.
systemctl stop "$unit.socket" || fail "systemctl stop $unit.socket failed"
[[ ! -e /var/run/orvanel.socket ]] || fail "the socket file outlived its unit"
if as_member timeout 60 kestrunectl down wg-absent 2>/dev/null; then fail "answered while stopped"; fi

# Restart serves again, on a new socket.
echo "starting and restarting"
timeout 120 systemctl start "$unit" || fail "systemctl start after stop failed"
second=$(systemctl show -p MainPID --value "$unit")
timeout 120 systemctl restart "$unit" || fail "systemctl restart failed"
third=$(systemctl show -p MainPID --value "$unit")
[[ $third != "$second" && $third != 0 ]] || fail "restart did not start a new daemon"
eventually daemon_answers || fail "the restarted daemon does not answer"
echo "restarted; up and down again"
as_member timeout 120 kestrunectl up /tmp/work/desk.conf --name "$ifname" || fail "up after restart failed"
as_member timeout 120 kestrunectl down "$ifname" || fail "down after restart failed"
echo "installed, started, served under its unit; journal readable; stop and restart clean"
