#!/usr/bin/env bash
# Host side, no boot: the bed and the benchmark refuse at once a build
# directory that the guest covers with a tmpfs of its own (it would not see
# the tree there and fail only after booting), naming the reason; a build
# directory elsewhere is accepted.
#   covered_dirs.sh <build dir>
set -uo pipefail
unset KESTRUNE_VM_ONLY KESTRUNE_BUILD_DIR
build_dir=$1
vm_dir=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$(cd "$vm_dir/../.." && pwd)
scratch=$(mktemp -d /tmp/kestrune-covered.XXXXXX)
var_tmp=$(mktemp -d /var/tmp/kestrune-covered.XXXXXX)
link_home=$(mktemp -d "$build_dir/covered-link.XXXXXX")
ln -s "$scratch" "$link_home/build"
trap 'rm -rf "$scratch" "$var_tmp" "$link_home"' EXIT
failures=0

# label | program | build directory | the covered path the refusal must name
cases=(
  "runner, /tmp|tests/vm/run-vm-tests.sh|$scratch|/tmp"
  "runner, /var/tmp|tests/vm/run-vm-tests.sh|$var_tmp|/var/tmp"
  "runner, a link into /tmp|tests/vm/run-vm-tests.sh|$link_home/build|/tmp"
  "benchmark, /tmp|tests/bench/daemon-bench.sh|$scratch|/tmp"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r label program dir covered <<<"$entry"
  output=$(bash "$source_dir/$program" --build-dir "$dir" 2>&1)
  status=$?
  real=$(realpath "$dir")
  expected="vm-tests: the build directory $real lies under $covered, which the guest covers with a file system of its own (tmpfs): it would not see the tree there."
  if ((status == 2)) && [[ $output == "$expected"* ]]; then
    echo "covered: ok: $label refused"
  else
    echo "covered: FAIL: $label: exit $status, said: $output"
    failures=$((failures + 1))
  fi
done

# The real build directory is accepted (--list stops before anything boots).
if output=$(bash "$vm_dir/run-vm-tests.sh" --build-dir "$build_dir" --list 2>&1) && [[ $output != *"covers"* ]]; then
  echo "covered: ok: $build_dir accepted"
else
  echo "covered: FAIL: $build_dir refused: $output"
  failures=$((failures + 1))
fi
exit $((failures > 0))
