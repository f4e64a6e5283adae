# Chooses qemu's accelerator (sourced). KVM is chosen only when it proves
# itself: a tiny guest of the bed's own kernel must boot under it and print a
# marker within a short bound. A readable and writable /dev/kvm proves
# nothing: on a machine whose processor offers it no virtualisation the
# device still answers its ioctls, and a guest started there hangs after its
# first lines.
#
# KESTRUNE_VM_ACCEL=auto|kvm|tcg (default auto) forces either;
# KESTRUNE_VM_KVM_PROBE_TIMEOUT bounds the probe (seconds, default 20);
# KESTRUNE_VM_KVM_DEVICE names the device to look for (default /dev/kvm).

readonly accel_probe_marker=KESTRUNE-VM-PROBE-BOOTED

# The probe's initramfs: busybox and an /init that prints the marker on the
# first serial port and powers the guest off.
accel_probe_initramfs() {
  local run=$1
  local root=$run/probe-initramfs busybox
  busybox=$(readlink -f "$(command -v busybox)")
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev}
  copy_with_libraries "$busybox" "$root"
  [[ -e $root/bin/busybox ]] || ln -s "$busybox" "$root/bin/busybox"
  cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
echo $accel_probe_marker >/dev/ttyS0
/bin/busybox poweroff -f
INIT
  chmod 0755 "$root/init"
  (cd "$root" && find . -print | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$run/probe-initramfs.gz"
}

# Boots the probe under KVM; succeeds when its marker arrived in time.
accel_probe_kvm() {
  local run=$1 bound=$2
  accel_probe_initramfs "$run" || return 1
  timeout --kill-after=2 "$bound" qemu-system-x86_64 -accel kvm -cpu host -smp 1 -m 128 \
    -display none -monitor none -nic none -no-reboot \
    -kernel "$kernel_image" -initrd "$run/probe-initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet" -serial stdio \
    </dev/null >"$run/probe-console.log" 2>&1
  grep -q "$accel_probe_marker" "$run/probe-console.log"
}

# Sets accel (qemu's arguments) and accel_name, and says which and why.
accel_choose() {
  local run=$1
  local device=${KESTRUNE_VM_KVM_DEVICE:-/dev/kvm}
  local bound=${KESTRUNE_VM_KVM_PROBE_TIMEOUT:-20} reason started
  [[ $bound =~ ^[1-9][0-9]*$ ]] || die_usage "KESTRUNE_VM_KVM_PROBE_TIMEOUT must be whole seconds"
  case ${KESTRUNE_VM_ACCEL:-auto} in
    kvm) accel_name=kvm; reason="forced by KESTRUNE_VM_ACCEL" ;;
    tcg) accel_name=tcg; reason="forced by KESTRUNE_VM_ACCEL" ;;
    auto)
      if [[ ! -r $device || ! -w $device ]]; then
        accel_name=tcg; reason="$device is missing or not usable"
      else
        started=$SECONDS
        if accel_probe_kvm "$run" "$bound"; then
          accel_name=kvm; reason="a probe guest booted under KVM in $((SECONDS - started)) s"
        else
          accel_name=tcg; reason="$device is there, but a probe guest did not boot under KVM within $bound s"
        fi
      fi
      ;;
    *) die_usage "KESTRUNE_VM_ACCEL must be auto, kvm or tcg" ;;
  esac
  case $accel_name in
    kvm) accel=(-accel kvm -cpu host) ;;
    tcg) accel=(-accel tcg) ;;
  esac
  log "accelerator: $accel_name ($reason)"
}
