# Downloads and unpacks Debian's kernel, its three resolvconf providers
# (resolvconf, openresolv, systemd-resolved) and NetworkManager with udev into
# the build directory's cache, once (sourced). Never installs them on the
# host: a resolver or a network manager there would change the host's own
# DNS and links.

apt_download() {
  local package=$1 into=$2
  local options=()
  # apt drops to the _apt user for downloads, which cannot write our folder.
  ((EUID != 0)) || options=(-o APT::Sandbox::User=root)
  (cd "$into" && apt-get download -qq "${options[@]}" "$package") || return 1
  compgen -G "$into/*.deb" >/dev/null
}

# The kernel package linux-image-amd64 currently depends on.
kernel_package_name() {
  local name
  name=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  if [[ -z $name ]] && ((EUID == 0)); then
    apt-get update -qq >&2 || true
    name=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  fi
  printf '%s' "$name"
}

# Unpacks packages into <cache>/<dir>, one tree, unless a complete copy is
# there.
cache_unpack() {
  local cache=$1 dir=$2 package deb
  shift 2
  [[ -f $cache/$dir/.complete ]] && return 0
  local work=$cache/$dir.partial
  rm -rf "$work" "$cache/$dir"
  mkdir -p "$work/deb"
  for package in "$@"; do
    log "downloading $package"
    apt_download "$package" "$work/deb" || die "cannot download $package"
  done
  for deb in "$work"/deb/*.deb; do
    dpkg-deb -x "$deb" "$work/root" || die "cannot unpack $deb"
  done
  rm -rf "$work/deb"
  mv "$work/root" "$cache/$dir"
  rm -rf "$work"
  touch "$cache/$dir/.complete"
}

# Sets kernel_image, kernel_release, modules_root, resolvconf_root,
# openresolv_root, resolved_root and network_manager_root.
cache_prepare() {
  local cache=$1 lock package
  exec {lock}>"$cache/.lock"
  flock "$lock"

  package=${KESTRUNE_VM_KERNEL_PACKAGE:-$(kernel_package_name)}
  if [[ -z $package ]]; then
    # Offline: whatever kernel an earlier run left behind.
    package=$(cd "$cache" && compgen -G 'linux-image-*' | sort -V | tail -n 1 || true)
    [[ -n $package ]] || die "cannot tell which linux-image package to use (apt-get update?)"
  fi
  cache_unpack "$cache" "$package" "$package"
  modules_root=$cache/$package
  # Newer packages ship their modules under usr/lib; depmod and modprobe look in lib.
  if [[ ! -d $modules_root/lib/modules && -d $modules_root/usr/lib/modules ]]; then
    ln -s usr/lib "$modules_root/lib"
  fi
  local releases=("$modules_root"/lib/modules/*)
  ((${#releases[@]} == 1)) || die "$package holds ${#releases[@]} module trees"
  kernel_release=$(basename "${releases[0]}")
  kernel_image=$modules_root/boot/vmlinuz-$kernel_release
  [[ -f $kernel_image ]] || die "$package has no $kernel_image"
  if [[ ! -f $modules_root/lib/modules/$kernel_release/modules.dep ]]; then
    depmod -b "$modules_root" "$kernel_release" || die "depmod failed on $package"
  fi

  cache_unpack "$cache" resolvconf resolvconf
  resolvconf_root=$cache/resolvconf
  [[ -x $resolvconf_root/sbin/resolvconf ]] || die "the resolvconf package has no sbin/resolvconf"

  cache_unpack "$cache" openresolv openresolv
  openresolv_root=$cache/openresolv
  [[ -x $openresolv_root/sbin/resolvconf ]] || die "the openresolv package has no sbin/resolvconf"

  # systemd-resolved runs on the host's libsystemd-shared, which only the
  # same systemd release provides: take the version of the host's systemd.
  local systemd_version
  systemd_version=$(dpkg-query -W -f '${Version}' systemd 2>/dev/null) || die "systemd is not installed on the host"
  cache_unpack "$cache" "systemd-resolved_$systemd_version" "systemd-resolved=$systemd_version"
  resolved_root=$cache/systemd-resolved_$systemd_version
  [[ -x $resolved_root/lib/systemd/systemd-resolved && -x $resolved_root/usr/bin/resolvectl ]] ||
    die "the systemd-resolved package has no lib/systemd/systemd-resolved or usr/bin/resolvectl"

  # A desktop's network manager, with the two libraries the host lacks and
  # the udev of the host's systemd (NetworkManager waits for udev to have
  # seen a link before it looks at it).
  network_manager_root=$cache/network-manager_$systemd_version
  cache_unpack "$cache" "network-manager_$systemd_version" network-manager libnm0 libndp0 "udev=$systemd_version"
  [[ -x $network_manager_root/usr/sbin/NetworkManager && -x $network_manager_root/usr/bin/nmcli &&
    -x $network_manager_root/bin/udevadm ]] ||
    die "the NetworkManager packages have no usr/sbin/NetworkManager, usr/bin/nmcli or bin/udevadm"

  flock -u "$lock"
  exec {lock}>&-
}
