#!/usr/bin/env bash
# The daemon benchmark: boots the real-kernel VM bed with the benchmark's own
# manifest, then prints the figures again and keeps them in
# <build>/vm-run/bench/figures.txt. Prints figures only; asserts nothing on
# time. See README.md here.
#
#   daemon-bench.sh [--build-dir DIR] [--peers 1,100,1000]
#                   [--daemon-rounds 1:7,100:3,1000:2] [--wgquick-rounds 1:5,100:2,1000:1]
#                   [--wgquick-dns-max-peers 100]
#                   [--sections commands,memory] (also floor,latency,tick,backends,kernel)
#
# The options after --build-dir go to the guest program (daemon_bench.py).
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$bench_dir/../.." && pwd)
build_dir=${KESTRUNE_BUILD_DIR:-$source_dir/build}
guest_args=()
while (($# > 0)); do
  case $1 in
    --build-dir) build_dir=$2; shift 2 ;;
    --peers|--daemon-rounds|--wgquick-rounds|--wgquick-dns-max-peers|--sections)
      [[ $2 =~ ^[0-9a-z:,]+$ ]] || { echo "daemon-bench: bad value for $1: $2" >&2; exit 2; }
      guest_args+=("$1=$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "daemon-bench: unknown argument: $1" >&2; exit 2 ;;
  esac
done
build_dir=$(cd "$build_dir" && pwd)
# The bed's own check, before anything is built or booted.
source "$source_dir/tests/vm/host/common.sh"
require_guest_visible "build directory" "$build_dir"
manifest=$build_dir/tests/vm/bench.manifest
[[ -f $manifest ]] || { echo "daemon-bench: no $manifest (configure the build first)" >&2; exit 2; }
for target in src/kestrune-service tests/bench/bare_grpc_server tests/bench/bare_protocol_server \
  tests/bench/bare_library_server tests/bench/bare_stream_server tests/bench/netlink_bench; do
  [[ -x $build_dir/$target ]] || { echo "daemon-bench: $build_dir/$target is not built (cmake --build $build_dir --target bench-daemon)" >&2; exit 2; }
done

# The guest program's options go into a copy of the manifest, after the
# program's own arguments.
run_manifest=$(mktemp)
trap 'rm -f "$run_manifest"' EXIT
awk -v extra="$(printf '%s\n' "${guest_args[@]+"${guest_args[@]}"}")" '
  $0 == "end" && extra != "" { n = split(extra, items, "\n"); for (i = 1; i <= n; i++) if (items[i] != "") print "arg " items[i] }
  { print }' "$manifest" >"$run_manifest"

status=0
bash "$source_dir/tests/vm/run-vm-tests.sh" --build-dir "$build_dir" --manifest "$run_manifest" \
  --run-name bench --only daemon_bench || status=$?

run_dir=$build_dir/vm-run/bench
if [[ -f $run_dir/console.log ]]; then
  sed -n 's/\r$//; s/^\[daemon_bench\] //p' "$run_dir/console.log" >"$run_dir/figures.txt"
  echo
  echo "=== figures (also in $run_dir/figures.txt) ==="
  cat "$run_dir/figures.txt"
fi
exit "$status"
