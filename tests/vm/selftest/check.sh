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

# The accelerator is chosen by proof: a fake qemu on the PATH stands in for a
# machine whose KVM hangs, one whose KVM works, and the forced and missing
# cases. Its main boot prints nothing, so each run also shows the boot watch
# stopping a silent guest long before the run's own timeout.
fake_device=$(mktemp)
calls=$(mktemp)
trap 'rm -f "$output" "$fake_device" "$calls"' EXIT
accel_case() {
  local label=$1 kvm=$2 forced=$3 device=$4 chosen=$5 reason=$6 status
  : >"$calls"
  PATH=$(dirname "$0")/fake-qemu:$PATH FAKE_QEMU_CALLS=$calls FAKE_QEMU_KVM=$kvm \
    KESTRUNE_VM_ACCEL=$forced KESTRUNE_VM_KVM_DEVICE=$device \
    KESTRUNE_VM_KVM_PROBE_TIMEOUT=2 KESTRUNE_VM_BOOT_TIMEOUT=3 \
    bash "$runner" --build-dir "$build_dir" --manifest "$manifest" --run-name "selftest-accel-$label" \
    --only selftest_clean >"$output" 2>&1
  status=$?
  sed "s/^/[accel $label] /" "$output"
  if grep -qxE -- "vm-tests: accelerator: $chosen \($reason\)" "$output"; then
    echo "selftest: ok: accel $label chose $chosen"
  else
    echo "selftest: MISSING: accel $label: vm-tests: accelerator: $chosen ($reason)"
    failures=$((failures + 1))
  fi
  expect_line "FAIL the guest gave no sign of life within 3 s of its start (accelerator: $chosen; see $build_dir/vm-run/selftest-accel-$label/console.log)"
  ((status == 1)) || { echo "selftest: accel $label: the runner exited $status, not 1"; failures=$((failures + 1)); }
  # The main boot (the call without the probe's initramfs) runs under the choice.
  if ! grep -v probe-initramfs "$calls" | grep -q -- "-accel $chosen "; then
    echo "selftest: accel $label: the guest did not boot under $chosen"
    failures=$((failures + 1))
  fi
  if [[ $kvm == none ]] && grep -q -- "-accel kvm" "$calls"; then
    echo "selftest: accel $label: KVM was tried although it must not be"
    failures=$((failures + 1))
  fi
}
#          label    fake KVM  KESTRUNE_VM_ACCEL  device           chosen  reason (extended regex)
accel_case hang     hang      auto               "$fake_device"   tcg     "$fake_device is there, but a probe guest did not boot under KVM within 2 s"
accel_case works    boots     auto               "$fake_device"   kvm     "a probe guest booted under KVM in [0-9]+ s"
accel_case forced   none      tcg                "$fake_device"   tcg     "forced by KESTRUNE_VM_ACCEL"
accel_case missing  none      auto               /nonexistent/kvm tcg     "/nonexistent/kvm is missing or not usable"

((failures == 0)) && echo "selftest: the runner reports every outcome correctly"
exit $((failures > 0))
