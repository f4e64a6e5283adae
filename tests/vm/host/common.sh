# Shared helpers of the host-side runner (sourced).

log() { printf 'vm-tests: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
die_usage() { log "$*"; exit 2; }

# Installs the project's Debian packages when a tool the bed needs is missing.
ensure_host_tools() {
  local missing=0 tool
  for tool in qemu-system-x86_64 busybox depmod modprobe dpkg-deb apt-get gzip wg wireguard-go ip timeout flock; do
    command -v "$tool" >/dev/null || missing=1
  done
  /usr/bin/python3 -c 'import grpc' 2>/dev/null || missing=1
  ((missing)) || return 0
  ((EUID == 0)) || die "host tools are missing; run scripts/install-deps.sh as root"
  bash "$source_dir/scripts/install-deps.sh"
}

# The guest sees the host's root, but mounts fresh file systems over these
# paths (at boot and again for every test), which hide whatever the host has
# there.
guest_covered_paths=(/tmp /var/tmp /var/log /run /var/run /dev /proc /sys)

# Refuses a source or build tree the guest could not see, naming why, before
# anything is downloaded or booted. Arguments: what it is, its path.
require_guest_visible() {
  local what=$1 path covered real
  path=$(realpath -e "$2") || die_usage "no $what $2"
  for covered in "${guest_covered_paths[@]}"; do
    real=$(realpath -m "$covered")
    if [[ $path == "$real" || $path == "$real"/* ]]; then
      die_usage "the $what $path lies under $covered, which the guest covers with a file system of its own (tmpfs): it would not see the tree there. Use a $what outside ${guest_covered_paths[*]}."
    fi
  done
}
