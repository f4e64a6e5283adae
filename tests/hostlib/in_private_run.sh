#!/usr/bin/env bash
# Runs a test program with a private /run (where wireguard-go keeps its
# control sockets), inside the network and mount namespaces the caller made:
#   unshare -n -m --propagation private in_private_run.sh <program> [args...]
set -euo pipefail
if ! command -v wireguard-go >/dev/null; then
  echo "wireguard-go is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
if [[ ! -c /dev/net/tun ]]; then
  echo "no /dev/net/tun on this host" >&2
  exit 77
fi
mount -t tmpfs -o mode=0755 tmpfs /run
ip link set lo up
exec "$@"
