# Builds the small initramfs that mounts the host's root in the guest and
# hands over to the guest runner (sourced). It holds busybox, the modules for
# virtio, 9p and overlayfs, the guest's /init and the run's settings.

# Copies an executable and the libraries ldd lists, loader included, to the
# same paths under <root>.
copy_with_libraries() {
  local binary=$1 root=$2 library
  install -D -m 0755 "$binary" "$root$binary"
  while read -r library; do
    [[ -e $root$library ]] || install -D -m 0755 "$(readlink -f "$library")" "$root$library"
  done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}

# The load order of the modules the guest needs before it can mount the host.
boot_module_files() {
  local module
  for module in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -d "$modules_root" -S "$kernel_release" --show-depends "$module" \
      || die "module $module not found in $kernel_release"
  done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }'
}

copy_module() {
  local file=$1 into=$2
  case $file in
    *.ko) cp "$file" "$into" ;;
    *.ko.xz) xz -dc "$file" >"$into" ;;
    *.ko.zst) zstd -qdc "$file" >"$into" ;;
    *.ko.gz) gzip -dc "$file" >"$into" ;;
    *) die "unknown module format: $file" ;;
  esac
}

initramfs_build() {
  local run=$1
  local root=$run/initramfs file name
  local busybox
  busybox=$(readlink -f "$(command -v busybox)")
  mkdir -p "$root"/{bin,dev,proc,sys,newroot,lib/modules}
  copy_with_libraries "$busybox" "$root"
  [[ -e $root/bin/busybox ]] || ln -s "$busybox" "$root/bin/busybox"

  : >"$root/modules.list"
  while read -r file; do
    name=$(basename "$file")
    name=${name%%.ko*}.ko
    copy_module "$file" "$root/lib/modules/$name"
    printf '%s\n' "$name" >>"$root/modules.list"
  done < <(boot_module_files)

  {
    printf 'KVM_SOURCE_DIR=%q\n' "$source_dir"
    printf 'KVM_BUILD_DIR=%q\n' "$build_dir"
    printf 'KVM_RUN_DIR=%q\n' "$run"
    printf 'KVM_MODULES_ROOT=%q\n' "$modules_root"
    printf 'KVM_KERNEL_RELEASE=%q\n' "$kernel_release"
    printf 'KVM_RESOLVCONF_ROOT=%q\n' "$resolvconf_root"
    printf 'KVM_OPENRESOLV_ROOT=%q\n' "$openresolv_root"
    printf 'KVM_RESOLVED_ROOT=%q\n' "$resolved_root"
    printf 'KVM_NETWORK_MANAGER_ROOT=%q\n' "$network_manager_root"
  } >"$root/kestrune-vm.conf"
  install -m 0755 "$vm_dir/guest/init.sh" "$root/init"

  (cd "$root" && find . -print | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$run/initramfs.gz" \
    || die "cannot pack the initramfs"
}
