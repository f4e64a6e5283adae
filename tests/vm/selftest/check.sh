#!/usr/bin/env bash
# Host side of the runner's self-test: boots the guest with tests that pass,
# fail, hang and power the guest off, and checks that the runner fails and
# names each outcome correctly.
#   check.sh <build dir> <selftest manifest>
set -uo pipefail
unset KESTRUNE_VM_ONLY   # the self-test runs its own list
build_dir=$1
manifest=$2
runner=$(dirname "$0")/../run-vm-tests.sh
output=$(mktemp)
trap 'rm -f "$output"' EXIT
failures=0

expect_line() {
  if grep -qxF -- "$1" "$output"; then
    echo "selftest: ok: $1"
  else
    echo "selftest: MISSING: $1"
    failures=$((failures + 1))
  fi
}

# A name that is not registered is refused before anything boots.
bash "$runner" --build-dir "$build_dir" --manifest "$manifest" --only no_such_test >"$output" 2>&1
status=$?
((status == 2)) || { echo "selftest: --only with an unknown name exited $status, not 2"; failures=$((failures + 1)); }

bash "$runner" --build-dir "$build_dir" --manifest "$manifest" --run-name selftest 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if ((status != 1)); then
  echo "selftest: the runner exited $status, not 1"
  failures=$((failures + 1))
fi

expect_line "[selftest_exit1] about to fail"
expect_line "FAIL selftest_exit1 (exit status 1)"
expect_line "FAIL selftest_hang (timed out after 3 s)"
expect_line "FAIL selftest_poweroff (no result: the guest stopped during the test)"
expect_line "FAIL selftest_after_poweroff (not run)"
expect_line "FAIL the guest did not report that it was done"
expect_line "==== guest tests failed: 4 of 7"
for name in selftest_contract selftest_clean selftest_python_fixture; do
  grep -qE "^PASS $name \([0-9.]+ s\)$" "$output" || { echo "selftest: $name did not pass"; failures=$((failures + 1)); }
done

((failures == 0)) && echo "selftest: the runner reports every outcome correctly"
exit $((failures > 0))
