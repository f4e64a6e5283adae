# The Debian package in the bed's systemd boot (source after fixture.sh):
#
#   package_preconditions "$deb"        # the .deb is there and systemd is PID 1
#   package_install "$deb"              # dpkg -i as on a desktop; sets $gid
#   as_member kestrunectl ...           # a member of the group "kestrune", as the desktop client
#   eventually daemon_answers           # waits (bounded) until the command succeeds
#   next=$(package_next_version "$deb" /tmp/work/upgrade)   # the same package, one version up
#   package_journal_on_failure kestrune-service.service     # EXIT trap: the units' journal on failure

package_preconditions() {
  [[ -f $1 ]] || fail "no package at $1: build it first (ctest -R package_deb)"
  [[ $(cat /proc/1/comm) == systemd ]] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
}

# Waits (bounded: 30 s) until a command succeeds.
eventually() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

package_install() {
  local deb=$1
  # The host's root may hold Docker's policy-rc.d, which forbids maintainer
  # scripts to start anything; a desktop has none.
  rm -f /usr/sbin/policy-rc.d
  # man-db's trigger would rebuild the index of every manual page of the
  # host's root the guest runs on: minutes under emulation, for nothing.
  rm -f /var/lib/man-db/auto-update
  dpkg -i --force-depends "$deb" >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i failed"; }
  gid=$(getent group kestrune | cut -d: -f3) || fail "no group kestrune after installing"
}

# A member of the group, as the desktop client runs.
as_member() { setpriv --reuid=65534 --regid=65534 --groups="$gid" "$@"; }

# The daemon answers a member: kestrunectl asks it for a missing interface
# before removing it, and only the daemon can say it has no such tunnel.
daemon_answers() {
  local said
  said=$(as_member timeout 60 kestrunectl down wg-absent 2>&1) || true
  [[ $said == *"kestrune-service has no tunnel wg-absent"* ]]
}

# A RemoveInterface for a name the daemon never made, sent straight to it
# (kestrunectl asks first and sends none): the daemon refuses it and logs
# that at ERROR.
remove_absent_interface() {
  python3 - <<'PY'
import os, sys
sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
import fixture
fixture.generate_control_client()
import grpc, client_pb2, client_pb2_grpc
with grpc.insecure_channel("unix:///run/orvanel.socket") as channel:
    stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
    try:
        stub.RemoveInterface(client_pb2.RemoveInterfaceRequest(interface_name="wg-absent"), timeout=60)
    except grpc.RpcError as error:
        sys.exit(0 if error.code() == grpc.StatusCode.INTERNAL else "refused with %s" % error.code())
sys.exit("removing a missing interface succeeded")
PY
}

# Prints the path of a copy of the package whose version is the installed
# one's with "+1" appended: an upgrade for dpkg.
package_next_version() {
  local deb=$1 dir=$2 version
  version=$(dpkg-query -W -f '${Version}' kestrune-service)
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb -R "$deb" "$dir/root"
  sed -i "s/^Version: .*/Version: $version+1/" "$dir/root/DEBIAN/control"
  # Quick to pack: xz takes its time under emulation.
  dpkg-deb -Zgzip -z1 -b "$dir/root" "$dir/next.deb" >/dev/null
  echo "$dir/next.deb"
}

package_journal_dump() {
  local units=() unit
  for unit in "$@"; do units+=(-u "$unit"); done
  timeout 30 journalctl "${units[@]}" --no-pager -o short-monotonic | tail -n 60
}

# On a failing exit: the last lines of the units' journal and their status.
package_journal_on_failure() {
  PACKAGE_JOURNAL_UNITS=("$@")
  trap 'status=$?; if ((status)); then echo "---- journal"; package_journal_dump "${PACKAGE_JOURNAL_UNITS[@]}"; timeout 30 systemctl status "${PACKAGE_JOURNAL_UNITS[@]}" --no-pager || true; fi' EXIT
}
