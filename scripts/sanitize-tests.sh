#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# ./build-asan and runs every test that needs neither the VM nor a benchmark
# there (the test command also boots the bed from that build). Any finding aborts the program under test and so fails its test.
#   scripts/sanitize-tests.sh [ctest arguments...]
# KESTRUNE_TSAN=1 also builds ./build-tsan and runs the tests registered with
# kestrune_concurrency_test and the daemon's black-box tests under
# ThreadSanitizer, then the bed's stream and load tests against that daemon
# in one boot. KESTRUNE_ASAN=0 leaves out the AddressSanitizer part;
# KESTRUNE_TSAN_VM=0 leaves out the boot, KESTRUNE_TSAN_VM=only runs nothing
# else (scripts/run-tests.sh boots it once the other boots are over).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/configure-sanitized.sh

# halt_on_error and abort_on_error make the first report end the process
# with a failing status; detect_leaks covers every path of every test.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

tsan_vm=${KESTRUNE_TSAN_VM:-1}
if [[ ${KESTRUNE_ASAN:-1} == 1 && $tsan_vm != only ]]; then
  # The same configuration as the test command's, which also boots the bed
  # from this build.
  configure_sanitized build-asan address,undefined -DKESTRUNE_BUILD_VM_TESTS=ON -DKESTRUNE_BUILD_BENCHMARKS=ON
  cmake --build build-asan -j "$(nproc)"
  (cd build-asan && ctest --output-on-failure --timeout 900 -LE 'kernel|bench' -E '^package_deb$' "$@")
fi

if [[ ${KESTRUNE_TSAN:-0} == 1 ]]; then
  # gRPC and Abseil are not instrumented: what they do is left out
  # (ignore_noninstrumented_modules), and the suppressions file says why each
  # remaining entry is a false positive.
  export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$PWD/tests/tsan.supp
  configure_sanitized build-tsan thread -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_VM_TESTS=OFF
  if [[ $tsan_vm != only ]]; then
    # Only what the concurrency tests run, and the daemon and kestrunectl for the black-box
    # tests (its reactors, streams, worker pool and logger under concurrent
    # clients and load): the other tests gain nothing from a third build.
    cmake --build build-tsan -j "$(nproc)" --target concurrency_test_programs kestrune-service kestrunectl
    # Run directly: ctest would want every other test program built as well.
    # Every program runs; the first failure decides the status.
    tsan_status=0
    while read -r program; do
      [[ -n $program ]] || continue
      echo "tsan: $program"
      "$program" || { tsan_status=$?; echo "tsan program failed: $program (status $tsan_status)"; }
    done <build-tsan/tests/concurrency_programs.txt
    # A report aborts the daemon, which fails the test that stops it.
    (cd build-tsan && ctest --output-on-failure --timeout 900 -L blackbox) || tsan_status=$?
    ((tsan_status == 0)) || exit "$tsan_status"
  fi
  # Live statistics streams and real creates need the WireGuard module: the
  # stream and load tests of the VM bed, against the instrumented daemon, in
  # one more boot of the bed.
  # KESTRUNE_VM_BUILD_DIR: the build whose bed boots (./build-asan, as the
  # test command sets it up, by default).
  bed=${KESTRUNE_VM_BUILD_DIR:-build-asan}
  if [[ $tsan_vm != 0 && -f $bed/tests/vm/vm-tests.manifest ]]; then
    manifest=build-tsan/vm-tsan.manifest
    : >"$manifest"
    for test in "daemon_streams tests/blackbox/vm_daemon_streams.py" "hardening_load tests/hardening/vm_load.py"; do
      read -r name script <<<"$test"
      printf 'test %s_tsan 600\narg /usr/bin/env\narg TSAN_OPTIONS=%s\narg %s\narg %s\nend\n' \
        "$name" "$TSAN_OPTIONS" "$PWD/$script" "$PWD/build-tsan/src/kestrune-service" >>"$manifest"
    done
    bash tests/vm/run-vm-tests.sh --build-dir "$bed" --manifest "$manifest" --run-name tsan
  fi
fi
