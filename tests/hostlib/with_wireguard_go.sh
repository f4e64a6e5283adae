#!/usr/bin/env bash
# Runs a test program beside a real wireguard-go device "wgu0", in private
# network and mount namespaces: the TUN link lives in the namespace and the
# control socket in a private /run, so nothing of the host changes.
#   unshare -n -m --propagation private with_wireguard_go.sh <program> [args...]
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
log=$(mktemp)
wireguard-go -f wgu0 >"$log" 2>&1 &
device=$!
trap 'kill "$device" 2>/dev/null; wait "$device" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do
  [[ -S /var/run/wireguard/wgu0.sock ]] && break
  kill -0 "$device" 2>/dev/null || { echo "wireguard-go ended:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
[[ -S /var/run/wireguard/wgu0.sock ]] || { echo "wireguard-go opened no control socket" >&2; exit 1; }
"$@"
