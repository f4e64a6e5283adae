#!/usr/bin/env bash
# The limits benchmark on a real kernel: boots the VM bed with the
# benchmark manifest and runs limits_bench.py there (100 kernel interfaces,
# 1,000 idle connections), then prints the figures again and keeps them in
# <build>/vm-run/limits/figures.txt. Prints figures only; asserts nothing on
# time. See README.md here.
#
#   limits-bench.sh [BUILD_DIR]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$bench_dir/../.." && pwd)
build_dir=$(cd "${1:-${KESTRUNE_BUILD_DIR:-$source_dir/build}}" && pwd)
source "$source_dir/tests/vm/host/common.sh"
require_guest_visible "build directory" "$build_dir"
manifest=$build_dir/tests/vm/bench.manifest
[[ -f $manifest ]] || { echo "limits-bench: no $manifest (configure the build first)" >&2; exit 2; }
[[ -x $build_dir/src/kestrune-service ]] || { echo "limits-bench: $build_dir/src/kestrune-service is not built" >&2; exit 2; }

status=0
bash "$source_dir/tests/vm/run-vm-tests.sh" --build-dir "$build_dir" --manifest "$manifest" \
  --run-name limits --only limits_bench || status=$?

run_dir=$build_dir/vm-run/limits
if [[ -f $run_dir/console.log ]]; then
  sed -n 's/\r$//; s/^\[limits_bench\] //p' "$run_dir/console.log" >"$run_dir/figures.txt"
  echo
  echo "=== figures (also in $run_dir/figures.txt) ==="
  cat "$run_dir/figures.txt"
fi
exit "$status"
