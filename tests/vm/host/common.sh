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
