#!/bin/busybox sh
# /init of the guest's initramfs: loads the modules for virtio, 9p and
# overlayfs, mounts the host's root read-only with a tmpfs on top and hands
# over to the guest runner, which then runs as PID 1 under the host's bash.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t devtmpfs devtmpfs /dev
# The first sign of life the host waits for.
echo "KESTRUNE-VM BOOTED" >/dev/ttyS1
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys

give_up() {
  echo "kestrune-vm init: $*"
  echo "SETUP-FAILED init: $*" >/dev/ttyS1
  poweroff -f
}

. /kestrune-vm.conf || give_up "no settings"

while read -r module; do
  insmod "/lib/modules/$module" || give_up "cannot load $module"
done </modules.list

mkdir -p /host /rw
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /host \
  || give_up "cannot mount the host's root over 9p"
mount -t tmpfs -o mode=0755 tmpfs /rw
mkdir /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot \
  || give_up "cannot mount the overlay"

cp /kestrune-vm.conf /newroot/etc/kestrune-vm.conf || give_up "cannot write the settings"
runner=$KVM_SOURCE_DIR/tests/vm/guest/runner.sh
[ -f "/newroot$runner" ] || give_up "no $runner"
[ -x /newroot/bin/bash ] || give_up "no bash on the host"

# The base file systems, made here where every command is a busybox applet
# rather than a program read over 9p.
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
cd /newroot
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs run
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs tmp
mkdir -p run/lock dev/pts dev/shm
chmod 1777 run/lock
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts dev/pts
mount -t cgroup2 cgroup2 sys/fs/cgroup || give_up "cannot mount cgroup2"
# devtmpfs has no links to a process's own descriptors; bash needs them.
ln -sfn /proc/self/fd dev/fd
ln -sfn /proc/self/fd/0 dev/stdin
ln -sfn /proc/self/fd/1 dev/stdout
ln -sfn /proc/self/fd/2 dev/stderr
stty -F dev/ttyS1 raw -echo || give_up "no result port"
cd /

# kestrune.init=systemd: systemd becomes PID 1 and starts the runner as a
# service of a small target of ours (systemd.unit=kestrune-vm.target), after
# basic.target, as on an installed system.
case " $(cat /newroot/proc/cmdline) " in
  *" kestrune.init=systemd "*)
    echo "KVM_INIT=systemd" >>/newroot/etc/kestrune-vm.conf
    units=/newroot/etc/systemd/system
    mkdir -p "$units"
    cat >"$units/kestrune-vm.target" <<UNIT
[Unit]
Description=Kestrune VM bed: guest tests under systemd
Requires=kestrune-vm-runner.service
After=kestrune-vm-runner.service
AllowIsolate=yes
UNIT
    cat >"$units/kestrune-vm-runner.service" <<UNIT
[Unit]
Description=Kestrune VM bed: guest test runner
Wants=basic.target
After=basic.target
[Service]
Type=simple
ExecStart=/bin/bash $runner
# The runner gives each test a cgroup of its own below this one.
Delegate=yes
KillMode=process
UNIT
    # The same settings as arguments too: where systemd believes it runs in a
    # container (the host's root may say so, e.g. with /.dockerenv), it reads
    # them from its own command line instead of the kernel's.
    exec switch_root /newroot /lib/systemd/systemd $(tr ' ' '\n' </newroot/proc/cmdline | grep -E '^(systemd\.|fstab=)')
    ;;
esac
exec switch_root /newroot /bin/bash "$runner"
