#!/usr/bin/env bash
# Runs a test program beside a real wireguard-go device "wgu0". Started by
# in_private_run.sh, in private network and mount namespaces: the TUN link
# lives in the namespace and the control socket in a private /run, so
# nothing of the host changes.
#   unshare -n -m --propagation private in_private_run.sh with_wireguard_go.sh <program> [args...]
set -euo pipefail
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
