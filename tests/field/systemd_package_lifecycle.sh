#!/bin/bash
# The package's life on a systemd machine, as Debian's policy wants it:
# installing enables and starts the socket (kestrune-service.socket), and the
# first client's connection starts the daemon (socket activation, readiness
# reported to the manager); the daemon runs in its narrow sandbox; an upgrade
# to a higher version restarts it; removal stops it; purging leaves no file
# of the package behind. Runs in the bed's systemd boot, before the tunnel
# tests of systemd_package.sh.
# Arguments: the .deb.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
source "$KESTRUNE_VM_LIB/package.sh"
deb=$1
package_preconditions "$deb"
service=kestrune-service.service
socket_unit=kestrune-service.socket
socket=/run/orvanel.socket
package_journal_on_failure "$socket_unit" "$service"
state() { systemctl show -p ActiveState --value "$1"; }
main_pid() { systemctl show -p MainPID --value "$service"; }

# ---- install
had_wireguard_dir=0
[[ -e /run/wireguard ]] && had_wireguard_dir=1
package_install "$deb"
packaged_files=$(dpkg -L kestrune-service)
[[ $(systemctl is-enabled "$socket_unit") == enabled ]] || fail "postinst did not enable the socket: $(systemctl is-enabled "$socket_unit")"
[[ $(state "$socket_unit") == active ]] || fail "postinst did not start the socket: $(state "$socket_unit")"
[[ $(state "$service") == inactive ]] || fail "the daemon runs before anyone asked: $(state "$service")"
# Only the socket starts the daemon: the service itself is not pulled in at
# boot (its [Install] only names the socket).
[[ $(systemctl is-enabled "$service" || true) == indirect ]] ||
  fail "the service is enabled on its own: $(systemctl is-enabled "$service")"
[[ ! -e /etc/systemd/system/multi-user.target.wants/$service ]] || fail "the service starts at boot"
[[ $(stat -c '%U %G %a %F' "$socket") == "root kestrune 660 socket" ]] || fail "socket: $(stat -c '%U %G %a %F' "$socket")"
verify=$(systemd-analyze verify "$socket_unit" "$service" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
echo "installed: socket enabled and listening, daemon not started; units verify clean"

# ---- socket activation: the first connection starts the daemon, which
# serves the socket it is handed and reports readiness (Type=notify).
# A client connects in the background; the sandbox is looked at as soon as
# the daemon's process exists, before it is asked to answer.
as_member timeout 120 kestrunectl down wg-absent >/tmp/first-client.out 2>&1 &
first_client=$!
# The main process counts once it runs the daemon's program: before its
# exec it is still setting up its sandbox.
runs_daemon() { [[ $(readlink "/proc/$(main_pid)/exe" 2>/dev/null) == /usr/sbin/kestrune-service ]]; }
eventually runs_daemon || fail "the first connection did not start the daemon: $(state "$service")"
first=$(main_pid)

# ---- the sandbox, seen from the daemon's own mount namespace. A probe
# writes or fails with the file system's answer.
for path in / /run /run/wireguard /proc/sys /proc/sys/net/ipv4/conf/all/src_valid_mark; do
  echo "daemon's view of $path: $(nsenter -t "$first" -m -- findmnt -no TARGET,FSTYPE,OPTIONS --target "$path" | head -1)"
done
can_write() { nsenter -t "$first" -m -- sh -c ": >>'$1'" 2>/dev/null; }
can_create() { nsenter -t "$first" -m -- sh -c "touch '$1/.kestrune-probe' && rm '$1/.kestrune-probe'" 2>/dev/null; }
for path in /run /run/systemd/system /run/udev /etc /usr/lib /var/lib; do
  [[ ! -d $path ]] || ! can_create "$path" || fail "the daemon may write $path"
done
for path in /run/wireguard /var/log/orvanel-service /run/kestrune-service /run/resolvconf; do
  can_create "$path" || fail "the daemon may not write $path"
done
! can_write /proc/sys/kernel/core_pattern || fail "the daemon may write /proc/sys/kernel/core_pattern"
! can_write /proc/sys/net/ipv4/ip_forward || fail "the daemon may write /proc/sys/net/ipv4/ip_forward"
can_write /proc/sys/net/ipv4/conf/all/src_valid_mark || fail "the daemon may not write src_valid_mark"
[[ $(stat -c '%U %a' /run/kestrune-service) == "root 700" ]] || fail "/run/kestrune-service: $(stat -c '%U %a' /run/kestrune-service)"
# One capability, in every set: CAP_NET_ADMIN (bit 12); CAP_CHOWN (bit 0)
# and the rest are gone from the bounding set.
for set in CapBnd CapPrm CapEff CapAmb; do
  value=$(sed -n "s/^$set:[[:space:]]*//p" "/proc/$first/status")
  [[ $value == 0000000000001000 ]] || fail "$set of the daemon is $value, not CAP_NET_ADMIN alone"
done
nsenter -t "$first" -m -- test -c /dev/net/tun || fail "no /dev/net/tun in the daemon's /dev"
nsenter -t "$first" -m -- test ! -e /dev/mem || fail "/dev/mem is visible to the daemon"
echo "sandbox: /run, /etc and /proc/sys read-only but for the daemon's own paths and src_valid_mark"

wait "$first_client" || true
[[ $(cat /tmp/first-client.out) == *"kestrune-service has no tunnel wg-absent"* ]] || fail "the first client got no answer through the socket: $(cat /tmp/first-client.out)"
[[ $(state "$service") == active ]] || fail "the daemon did not report readiness: $(state "$service")"
[[ $(main_pid) == "$first" ]] || fail "the daemon was replaced while starting"
[[ $(stat -c '%U %G %a' "$socket") == "root kestrune 660" ]] || fail "the daemon changed the socket: $(stat -c '%U %G %a' "$socket")"
eventually bash -c "journalctl -u $service -o cat | grep -qF 'started, listening on socket'" || fail "no start line in the journal"
echo "socket activation: the first connection started the daemon ($first), which answered it"

# The daemon's state directory outlives a stop and a restart.
echo kept >/run/kestrune-service/probe
systemctl stop "$service"
[[ -f /run/kestrune-service/probe ]] || fail "stopping the daemon removed /run/kestrune-service"
[[ $(state "$socket_unit") == active ]] || fail "stopping the daemon stopped its socket"
daemon_answers || fail "the stopped daemon was not started again by a connection"
[[ -f /run/kestrune-service/probe ]] || fail "starting the daemon emptied /run/kestrune-service"
rm /run/kestrune-service/probe

# A second daemon started by hand cannot take the path from the packaged
# one: it gives up, or it starts without touching the socket file. Waited
# for until it has done one or the other (or replaced the file).
inode=$(stat -c %i "$socket")
kestrune-service >/tmp/second.out 2>&1 &
second=$!
second_settled() {
  ! kill -0 "$second" 2>/dev/null || [[ $(stat -c %i "$socket" 2>/dev/null) != "$inode" ]] ||
    grep -q 'started, listening' /tmp/second.out
}
for _ in $(seq 600); do second_settled && break; sleep 0.1; done
second_settled || fail "the second daemon neither ended nor started within a minute: $(cat /tmp/second.out)"
kill "$second" 2>/dev/null || true
wait "$second" 2>/dev/null || true
echo "second daemon said: $(tail -n 3 /tmp/second.out)"
[[ $(stat -c %i "$socket") == "$inode" ]] || fail "a daemon started by hand replaced the packaged daemon's socket"
daemon_answers || fail "the packaged daemon no longer answers after a second one was started by hand"

# ---- upgrade: the same package with a higher version; postinst restarts
# the running daemon (and its socket).
version=$(dpkg-query -W -f '${Version}' kestrune-service)
next=$(package_next_version "$deb" /tmp/work/upgrade)
before=$(main_pid)
dpkg -i --force-depends "$next" >/tmp/dpkg-upgrade.out 2>&1 || { cat /tmp/dpkg-upgrade.out; fail "the upgrade failed"; }
[[ $(dpkg-query -W -f '${Version}' kestrune-service) == "$version+1" ]] || fail "not upgraded"
[[ $(state "$service") == active ]] || fail "the daemon is not running after the upgrade: $(state "$service")"
after=$(main_pid)
[[ $after != "$before" && $after != 0 ]] || fail "the upgrade did not restart the daemon (main pid $before, then $after)"
! kill -0 "$before" 2>/dev/null || fail "the old daemon ($before) still runs"
daemon_answers || fail "the upgraded daemon does not answer"
echo "upgrade to $version+1: the daemon restarted ($before -> $after)"

# ---- remove: prerm stops the daemon and its socket.
dpkg -r kestrune-service >/tmp/dpkg-r.out 2>&1 || { cat /tmp/dpkg-r.out; fail "dpkg -r failed"; }
[[ $(state "$service") != active && $(state "$socket_unit") != active ]] ||
  fail "still running after removal: $(state "$service") / $(state "$socket_unit")"
! kill -0 "$after" 2>/dev/null || fail "the daemon outlived its removal"
[[ ! -e $socket ]] || fail "the socket file outlived the removal"
[[ ! -e /usr/sbin/kestrune-service ]] || fail "dpkg -r left the daemon"
echo "removed: daemon and socket stopped"

# ---- purge: no file of the package is left.
logs=$(ls /var/log/orvanel-service)
[[ -n $logs ]] || fail "the daemon wrote no log file to purge"
dpkg -P kestrune-service >/tmp/dpkg-p.out 2>&1 || { cat /tmp/dpkg-p.out; fail "dpkg -P failed"; }
left=()
while read -r path; do
  [[ -d $path ]] || { [[ -e $path || -L $path ]] && left+=("$path"); }
done <<<"$packaged_files"
while read -r path; do
  [[ -n $path ]] && left+=("$path")
done < <(find /etc /run /var/lib/systemd /var/lib/dpkg/info /var/log \
  \( -name '*kestrune-service*' -o -name 'kestrune.conf' -o -name '*orvanel*' \) \
  -not -path '/run/systemd/units/*' -not -path '/run/systemd/propagate/*' 2>/dev/null)
((had_wireguard_dir)) || [[ ! -e /run/wireguard ]] || left+=(/run/wireguard)
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
# The manager's own records of units it ran (not the package's files).
find /run/systemd/units /run/systemd/propagate -name '*kestrune-service*' 2>/dev/null | sed 's/^/manager record: /'
getent group kestrune >/dev/null || fail "the purge removed the group kestrune (files elsewhere may belong to it)"
echo "purged: no file of the package left"
