#!/bin/bash
# The guest's PID 1 after the switch to the host's root: prepares the system
# once, runs every test of the plan in a fresh state and reports each result
# on the second serial port, then powers off. The host believes only that
# port: a test that is not reported as passed there has failed.
set -u
source /etc/kestrune-vm.conf

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8 TERM=dumb GTEST_COLOR=no
export KESTRUNE_SOURCE_DIR=$KVM_SOURCE_DIR KESTRUNE_BUILD_DIR=$KVM_BUILD_DIR
export KESTRUNE_VM_LIB=$KVM_SOURCE_DIR/tests/vm/lib
# The other two resolvconf providers, unpacked on the host, for tests that
# put them in place of Debian's resolvconf in their own mount namespace; and
# NetworkManager with udev, for the desktop test of the systemd boot.
export KESTRUNE_VM_OPENRESOLV=$KVM_OPENRESOLV_ROOT KESTRUNE_VM_RESOLVED=$KVM_RESOLVED_ROOT
export KESTRUNE_VM_NETWORK_MANAGER=$KVM_NETWORK_MANAGER_ROOT
unset KVM_SOURCE_DIR KVM_BUILD_DIR
guest_dir=$KESTRUNE_SOURCE_DIR/tests/vm/guest
# Under systemd (KVM_INIT=systemd) the runner is a service whose cgroup is
# delegated to it, and tests share the system's namespaces: they drive
# systemctl, journalctl and units, which a private /run would hide.
export KESTRUNE_VM_INIT=${KVM_INIT:-runner}
if [[ $KESTRUNE_VM_INIT == systemd ]]; then
  cgroup=/sys/fs/cgroup$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)/kestrune-test
  isolate=()
else
  cgroup=/sys/fs/cgroup/kestrune-test
  isolate=(unshare --mount --net --propagation private --)
fi

mark() { printf 'KESTRUNE-VM %s\n' "$*" >/dev/ttyS1; }
say() { printf '[runner] %s\n' "$*"; }

power_off() {
  sync
  # Re-applying the console's own settings waits until its output has left.
  stty -F /dev/console "$(stty -F /dev/console -g)" 2>/dev/null
  /bin/busybox poweroff -f
  sleep 60
}

setup_failed() {
  say "setup failed: $*"
  mark "SETUP-FAILED $*"
  power_off
}

# The kernel's own module tree, so that modprobe works in the guest.
prepare_modules() {
  local modules=/lib/modules/$KVM_KERNEL_RELEASE
  mkdir -p "$modules" || return 1
  mount --bind -o ro "$KVM_MODULES_ROOT/lib/modules/$KVM_KERNEL_RELEASE" "$modules" || return 1
  # tun: wireguard-go's device; loading it makes /dev/net/tun appear.
  modprobe -a wireguard veth dummy tun
}

# Debian's resolvconf as its package installs it, started as at boot (its
# tmpfiles.d entries, then --enable-updates). Its state lives in
# /run/resolvconf; every test starts from a copy of this boot-time state.
prepare_resolvconf() {
  tar -C "$KVM_RESOLVCONF_ROOT" -cf - sbin lib/resolvconf etc/resolvconf usr/lib/tmpfiles.d/resolvconf.conf \
    | tar -C / -xf - --keep-directory-symlink || return 1
  ln -sfn ../run/resolvconf/resolv.conf /etc/resolv.conf || return 1
  local type path mode
  while read -r type path mode _; do
    case $type in
      d) mkdir -p -m "$mode" "$path" ;;
      f) : >>"$path" && chmod "$mode" "$path" ;;
    esac || return 1
  done </usr/lib/tmpfiles.d/resolvconf.conf
  resolvconf --enable-updates || return 1
  mkdir -p /var/lib/kestrune-vm && cp -a /run/resolvconf /var/lib/kestrune-vm/resolvconf
}

# Every program here is read over 9p and emulated, so the independent steps
# run side by side.
prepare_system() {
  echo kestrune-vm >/proc/sys/kernel/hostname
  prepare_modules &
  local modules=$!
  prepare_resolvconf &
  local resolvconf=$!
  # The daemon gives its socket to this group.
  getent group kestrune >/dev/null || groupadd --system kestrune || return 1
  wait "$modules" || { say "cannot load the kernel modules"; return 1; }
  wait "$resolvconf" || { say "cannot set up resolvconf"; return 1; }
}

# Runs one test in its own cgroup, so that everything it started (daemons in
# their own sessions too) can be killed when it ends.
run_test() {
  local name=$1 timeout=$2
  shift 2
  mark "BEGIN $name"
  say "---- $name"
  mkdir "$cgroup" || setup_failed "cannot create the test cgroup"
  local output=/run/kestrune-test-output
  mkfifo "$output" || setup_failed "cannot create the output pipe"
  sed -u "s/^/[$name] /" <"$output" &
  local prefixer=$!
  local start=$EPOCHREALTIME
  # The outer redirection only silences bash's note on a killed job.
  {
    (
      echo "$BASHPID" >"$cgroup/cgroup.procs" || exit 125
      exec timeout --kill-after=5 "$timeout" \
        "${isolate[@]}" bash "$guest_dir/test-env.sh" "$name" "$@"
    ) </dev/null >"$output" 2>&1 9<&-
  } 2>/dev/null
  local status=$?
  local seconds
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')

  echo 1 >"$cgroup/cgroup.kill"
  local tries=0
  while ! grep -qx 'populated 0' "$cgroup/cgroup.events" && ((tries++ < 200)); do
    sleep 0.05
  done
  wait "$prefixer"
  rm -f "$output"
  rmdir "$cgroup" || setup_failed "test $name left processes behind that cannot be killed"

  local timed_out=0
  if ((status == 124 || status == 137)) && awk -v s="$seconds" -v t="$timeout" 'BEGIN { exit !(s >= t) }'; then
    timed_out=1
  fi
  if ((status == 0)); then
    say "PASS $name ($seconds s)"
  elif ((timed_out)); then
    say "FAIL $name (timed out after $timeout s)"
  else
    say "FAIL $name (exit status $status, $seconds s)"
  fi
  mark "END $name status=$status seconds=$seconds timeout=$timed_out"
}

exec </dev/null >/dev/console 2>&1
prepare_system || setup_failed "cannot prepare the guest system"
mark "READY kernel=$(uname -r)"
say "kernel $(uname -r), init $KESTRUNE_VM_INIT, ready after $(cut -d " " -f 1 /proc/uptime) s; running $KVM_RUN_DIR/plan"

argv=() name='' timeout=''
while IFS= read -r -u 9 line; do
  case ${line%% *} in
    test) read -r _ name timeout <<<"$line"; argv=() ;;
    arg) argv+=("${line#arg }") ;;
    end) run_test "$name" "$timeout" "${argv[@]}" ;;
  esac
done 9<"$KVM_RUN_DIR/plan"

mark "ALLDONE"
say "all done"
power_off
