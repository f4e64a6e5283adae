#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, in stages. The tests
# run from one build, ./build-asan, with AddressSanitizer and Undefined-
# BehaviorSanitizer: the host's tests and the real-kernel guests alike.
#   1. install  the Debian packages (scripts/install-deps.sh)
#   2. bed      what the VM bed's guests run (the vm_programs target)
#   3. vm       the real-kernel boots, in the background from here on: the
#               bed's usual boot at once; once the package is built, the
#               systemd boot (which installs it) and the runner's self-test
#   4. package  the .deb, built twice and compared (package_deb)
#   5. tsan     the threaded programs and the black-box tests under
#               ThreadSanitizer (./build-tsan)
#   6. build    the rest of ./build-asan
#   7. host     every test that needs no guest
#   8. tsan-vm  once the boots of stage 3 are over, in the background too:
#               the stream and load tests of the bed against the daemon of
#               stage 5
#   9. fuzz     each fuzz target for a few seconds (./build-fuzz)
# A guest under emulation keeps about one core busy; the stages on the host
# use the other. Each stage prints its heading and its time; a failing stage
# does not stop the ones after it (but a failed build of the bed's programs
# stops all). The last line is the count of tests across stages:
# "summary: N passed, N failed". Extra arguments go to the host's ctest run.
set -uo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
failed_stages=()
run_start=$SECONDS
logs=$PWD/build-asan/stage-logs

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
heading() { printf '\n==== %s: %s\n' "$1" "$2"; }

# Adds the counts each ctest run in a log printed ("NN% tests passed, F tests
# failed out of T"); a log with none counts as one failure.
count_ctest() {
  local log=$1 line total failures runs=0
  while read -r line; do
    failures=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - failures))
    failed=$((failed + failures))
    runs=$((runs + 1))
  done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log")
  ((runs > 0)) || failed=$((failed + 1))
}

# stage NAME COMMAND...: runs COMMAND with its output shown and kept in
# $logs/NAME.log, then prints the stage's result and time.
stage() {
  local name=$1 start=$SECONDS status
  shift
  heading "$name" "$*"
  "$@" 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  finish_stage "$name" "$status" "$start"
  return "$status"
}

finish_stage() {
  local name=$1 status=$2 start=$3
  if ((status == 0)); then
    printf -- '---- %s: passed in %s\n' "$name" "$(elapsed $((SECONDS - start)))"
  else
    printf -- '---- %s: FAILED (status %d) in %s\n' "$name" "$status" "$(elapsed $((SECONDS - start)))"
    failed_stages+=("$name")
  fi
}

summary() {
  printf '\n==== done in %s' "$(elapsed $((SECONDS - run_start)))"
  ((${#failed_stages[@]} == 0)) || printf '; failed stages: %s' "${failed_stages[*]}"
  printf '\nsummary: %d passed, %d failed\n' "$passed" "$failed"
}

heading install scripts/install-deps.sh
start=$SECONDS
scripts/install-deps.sh
finish_stage install $? "$start"
((${#failed_stages[@]} == 0)) || { failed=1; summary; exit 1; }

mkdir -p "$logs"
source scripts/configure-sanitized.sh
# As scripts/sanitize-tests.sh runs it, so that either reuses the other's work.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
build_bed() {
  configure_sanitized build-asan address,undefined -DKESTRUNE_BUILD_VM_TESTS=ON -DKESTRUNE_BUILD_BENCHMARKS=ON &&
    cmake --build build-asan -j "$(nproc)" --target vm_programs
}
if ! stage bed build_bed; then
  failed=$((failed + 1))
  summary
  exit 1
fi

# The boots run from ./build-asan; their output is shown when they are over.
# The systemd boot installs the .deb of the package stage: it waits for it.
# Each ctest run beside another one reads only its own folder's tests: a
# ctest run of the whole tree lists every GoogleTest program's cases anew
# and rewrites their files, which a ctest run reading them at that moment
# takes for broken.
heading vm "the VM bed's boots, in the background (their output follows the fuzz stage)"
vm_start=$SECONDS
rm -f "$logs/vm.status" "$logs/package.status"
(
  cd build-asan/tests/vm || exit 1
  ctest --output-on-failure -R '^kernel_vm$' -FA '.*'
  status=$?
  until [[ -f $logs/package.status ]]; do sleep 5; done
  if [[ $(cat "$logs/package.status") == 0 ]]; then
    ctest --output-on-failure -R '^(kernel_vm_systemd|kernel_vm_runner_selftest)$' -FA '.*' || status=$?
  else
    echo "vm: the systemd boot and the self-test did not run: the package stage failed"
    status=1
  fi
  echo "$status" >"$logs/vm.status"
) >"$logs/vm.log" 2>&1 &
vm_job=$!

stage package bash -c 'cd build-asan/tests/packaging && exec ctest --output-on-failure -R "^package_deb$"'
echo $? >"$logs/package.status"
count_ctest "$logs/package.log"

# ThreadSanitizer's host part now; its guest part must wait for the bed.
stage tsan env KESTRUNE_TSAN=1 KESTRUNE_TSAN_VM=0 KESTRUNE_ASAN=0 scripts/sanitize-tests.sh
tsan_programs=$(grep -c '^tsan: ' "$logs/tsan.log")
tsan_failures=0
grep -q '^tsan program failed: ' "$logs/tsan.log" && tsan_failures=1
passed=$((passed + tsan_programs - tsan_failures))
failed=$((failed + tsan_failures))
count_ctest "$logs/tsan.log"

# The instrumented daemon's boot follows the other boots, in the background
# too, while the rest builds and runs.
(
  until [[ -f $logs/vm.status ]]; do sleep 5; done
  KESTRUNE_TSAN=1 KESTRUNE_TSAN_VM=only exec scripts/sanitize-tests.sh
) >"$logs/tsan-vm.log" 2>&1 &
tsan_vm_job=$!

if stage build cmake --build build-asan -j "$(nproc)"; then
  stage host bash -c 'cd build-asan && exec ctest --output-on-failure --timeout 900 -LE kernel -E "^package_deb$" "$@"' \
    host "$@"
  count_ctest "$logs/host.log"
else
  failed=$((failed + 1))
fi

stage fuzz tests/fuzz/run-fuzzers.sh 20
fuzz_targets=$(grep -cE '^fuzz: ' "$logs/fuzz.log")
fuzz_failures=$(grep -cE '^fuzz: [a-z_]+ FAILED' "$logs/fuzz.log")
passed=$((passed + fuzz_targets - fuzz_failures))
failed=$((failed + fuzz_failures))
((fuzz_targets > 0)) || failed=$((failed + 1))

heading vm "waiting for the boots started $(elapsed $((SECONDS - vm_start))) ago"
wait "$vm_job"
vm_status=$(cat "$logs/vm.status" 2>/dev/null || echo 1)
cat "$logs/vm.log"
finish_stage vm "$vm_status" "$vm_start"
count_ctest "$logs/vm.log"

heading tsan-vm "the bed's stream and load tests against the instrumented daemon (after the boots above)"
tsan_vm_start=$SECONDS
wait "$tsan_vm_job"
tsan_vm=$?
cat "$logs/tsan-vm.log"
finish_stage tsan-vm "$tsan_vm" "$tsan_vm_start"
if ((tsan_vm == 0)); then passed=$((passed + 1)); else failed=$((failed + 1)); fi

summary
((${#failed_stages[@]} == 0 && failed == 0))
