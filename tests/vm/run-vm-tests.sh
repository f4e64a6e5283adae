#!/usr/bin/env bash
# Boots Debian's kernel in qemu with the host's file system shared read-only
# and runs the registered guest tests against the real WireGuard module, all
# in one boot. Exits 0 only when the guest reported every test as passed and
# then reported that it was done. See tests/vm/README.md.
#
#   run-vm-tests.sh [--build-dir DIR] [--manifest FILE] [--only NAME]...
#                   [--run-name NAME] [--init runner|systemd] [--list]
#
# --init systemd boots systemd as PID 1, which runs the tests from a service
# of its own after basic.target (see README.md, "Under systemd").
#
# Environment: KESTRUNE_VM_ONLY (names, separated by commas or spaces),
# KESTRUNE_VM_TIMEOUT (overall seconds), KESTRUNE_VM_MEMORY (MiB),
# KESTRUNE_VM_KERNEL_PACKAGE (a linux-image-* package name to use instead of
# the one linux-image-amd64 depends on), KESTRUNE_VM_APPEND (more kernel
# arguments, e.g. loglevel=7 to see the kernel's messages), KESTRUNE_VM_ACCEL
# (auto, kvm or tcg; auto uses KVM only when a probe guest boots under it),
# KESTRUNE_VM_BOOT_TIMEOUT (seconds the guest has to give its first sign of
# life, default 180).
set -euo pipefail

vm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$vm_dir/../.." && pwd)
source "$vm_dir/host/common.sh"
source "$vm_dir/host/manifest.sh"
source "$vm_dir/host/cache.sh"
source "$vm_dir/host/initramfs.sh"
source "$vm_dir/host/results.sh"
source "$vm_dir/host/accel.sh"

build_dir=${KESTRUNE_BUILD_DIR:-$source_dir/build}
manifest=
run_name=main
list_only=0
init=runner
only=()
if [[ -n ${KESTRUNE_VM_ONLY:-} ]]; then
  read -r -a only <<<"${KESTRUNE_VM_ONLY//,/ }"
fi

while (($# > 0)); do
  case $1 in
    --build-dir) build_dir=$2; shift 2 ;;
    --manifest) manifest=$2; shift 2 ;;
    --only) read -r -a more <<<"${2//,/ }"; only+=("${more[@]}"); shift 2 ;;
    --run-name) run_name=$2; shift 2 ;;
    --init) init=$2; shift 2 ;;
    --list) list_only=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) die_usage "unknown argument: $1" ;;
  esac
done

build_dir=$(cd "$build_dir" && pwd) || die_usage "no build directory $build_dir"
require_guest_visible "build directory" "$build_dir"
require_guest_visible "source tree" "$source_dir"
manifest=${manifest:-$build_dir/tests/vm/vm-tests.manifest}
[[ -f $manifest ]] || die_usage "no manifest $manifest (configure the build first)"
[[ $run_name =~ ^[A-Za-z0-9_.-]+$ ]] || die_usage "bad run name: $run_name"
case $init in
  runner) init_append='' ;;
  # No fstab (the host's is not the guest's), no first-boot questions, no
  # clock sync over a network the guest does not have.
  systemd) init_append='kestrune.init=systemd systemd.unit=kestrune-vm.target fstab=no systemd.firstboot=no systemd.mask=systemd-timesyncd.service' ;;
  *) die_usage "--init takes runner or systemd, not $init" ;;
esac

manifest_load "$manifest"
if ((list_only)); then
  printf '%s\n' "${test_names[@]}"
  exit 0
fi
manifest_select "${only[@]}"
((${#plan_names[@]} > 0)) || { log "no guest tests selected"; exit 0; }

ensure_host_tools
cache_dir=$build_dir/vm-cache
run_dir=$build_dir/vm-run/$run_name
rm -rf "$run_dir"
mkdir -p "$cache_dir" "$run_dir"

cache_prepare "$cache_dir"   # sets kernel_image, kernel_release, modules_root and the resolvers' roots
manifest_write_plan "$run_dir/plan"
initramfs_build "$run_dir"

# Every test may use its whole timeout; the boot and the shutdown get a fixed
# allowance on top.
overall=${KESTRUNE_VM_TIMEOUT:-$((180 + plan_timeout_sum + 15 * ${#plan_names[@]}))}
boot_bound=${KESTRUNE_VM_BOOT_TIMEOUT:-180}
[[ $boot_bound =~ ^[1-9][0-9]*$ ]] || die_usage "KESTRUNE_VM_BOOT_TIMEOUT must be whole seconds"
accel_choose "$run_dir"   # sets accel and accel_name

log "booting $kernel_release under $accel_name (init: $init) with ${#plan_names[@]} guest test(s), at most ${overall} s"
qemu=(
  qemu-system-x86_64 "${accel[@]}" -smp 2 -m "${KESTRUNE_VM_MEMORY:-512}"
  -display none -monitor none -nic none -no-reboot
  -kernel "$kernel_image" -initrd "$run_dir/initramfs.gz"
  -append "console=ttyS0 panic=-1 quiet no_timer_check $init_append ${KESTRUNE_VM_APPEND:-}"
  -serial stdio
  -chardev "file,id=results,path=$run_dir/results.log" -serial chardev:results
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot
)
: >"$run_dir/results.log"
mkfifo "$run_dir/console.pipe"
sed -u 's/\r$//' <"$run_dir/console.pipe" | tee "$run_dir/console.log" &
printer=$!
timeout --kill-after=10 "$overall" "${qemu[@]}" </dev/null >"$run_dir/console.pipe" 2>&1 &
vm=$!
# A guest that never starts its /init (a dead accelerator, a kernel that
# hangs early) would otherwise hold the run for its whole timeout.
boot_watch "$vm" "$boot_bound" "$run_dir" &
watcher=$!
# Stopped from outside (a CTest timeout, Ctrl-C): stop the machine too;
# timeout passes the signal on to qemu.
interrupted=0
trap 'interrupted=1; kill -TERM "$vm" 2>/dev/null' TERM INT HUP
qemu_status=0
while :; do
  wait "$vm" && qemu_status=0 || qemu_status=$?
  kill -0 "$vm" 2>/dev/null || break
done
trap - TERM INT HUP
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
wait "$printer" || true
rm -f "$run_dir/console.pipe"
((!interrupted)) || die "interrupted"

results_report "$run_dir/results.log" "$qemu_status" "$overall"
