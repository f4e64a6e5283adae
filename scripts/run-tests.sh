#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, in stages:
#   1. install  the Debian packages (scripts/install-deps.sh)
#   2. build    the ordinary build (./build)
#   3. vm       the real-kernel boots of the VM bed, started in the background
#               as soon as the build is done: a guest under emulation keeps
#               one core busy, the stages below use the other
#   4. host     every other test of ./build
#   5. asan     the tests under AddressSanitizer and UndefinedBehavior-
#               Sanitizer (./build-asan)
#   6. tsan     the threaded programs and the black-box tests under
#               ThreadSanitizer (./build-tsan)
#   7. tsan-vm  once the boots of stage 3 are over, in the background too:
#               the stream and load tests of the bed against the instrumented
#               daemon
#   8. fuzz     each fuzz target for a few seconds (./build-fuzz)
# Each stage prints its heading and its time; a failing stage does not stop
# the ones after it (but the build's failure stops all). The last line is the
# count of tests across stages: "summary: N passed, N failed".
# Extra arguments go to both ctest runs of ./build.
set -uo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
failed_stages=()
run_start=$SECONDS
logs=$PWD/build/stage-logs

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
heading() { printf '\n==== %s: %s\n' "$1" "$2"; }

# Adds the counts a ctest run printed ("NN% tests passed, F tests failed out
# of T"); a run that printed none counts as one failure.
count_ctest() {
  local log=$1 line total failures
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -z $line ]]; then
    failed=$((failed + 1))
    return
  fi
  failures=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - failures))
  failed=$((failed + failures))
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
if ! stage build scripts/build.sh; then
  failed=$((failed + 1))
  summary
  exit 1
fi

# The boots run from ./build (the package test, the guest runs, the bed's
# self-test); their output is shown when they are over.
heading vm "the VM bed's boots, in the background (their output follows the fuzz stage)"
vm_start=$SECONDS
rm -f "$logs/vm.status"
(
  cd build && ctest --output-on-failure --timeout 1800 -L kernel "$@"
  echo $? >"$logs/vm.status"
) >"$logs/vm.log" 2>&1 &
vm_job=$!

# The package test is the boots' fixture: it runs with them, not here.
stage host bash -c 'cd build && exec ctest --output-on-failure --timeout 1800 -LE kernel -E "^package_deb$" "$@"' \
  host "$@"
count_ctest "$logs/host.log"

stage asan scripts/sanitize-tests.sh
count_ctest "$logs/asan.log"

# ThreadSanitizer's host part now; its guest part must wait for the bed.
stage tsan env KESTRUNE_TSAN=1 KESTRUNE_TSAN_VM=0 KESTRUNE_ASAN=0 scripts/sanitize-tests.sh
tsan_programs=$(grep -c '^tsan: ' "$logs/tsan.log")
tsan_failures=0
grep -q '^tsan program failed: ' "$logs/tsan.log" && tsan_failures=1
passed=$((passed + tsan_programs - tsan_failures))
failed=$((failed + tsan_failures))
count_ctest "$logs/tsan.log"

# The instrumented daemon's boot follows the other boots, in the background
# too, while the fuzz targets build and run.
(
  until [[ -f $logs/vm.status ]]; do sleep 5; done
  KESTRUNE_TSAN=1 KESTRUNE_TSAN_VM=only exec scripts/sanitize-tests.sh
) >"$logs/tsan-vm.log" 2>&1 &
tsan_vm_job=$!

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
