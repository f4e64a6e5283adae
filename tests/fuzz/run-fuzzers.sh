#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer; see CMakeLists.txt here for why g++) into ./build-fuzz and fuzzes
# each one, starting from its committed corpus, then prints executions and
# crashes.
#   tests/fuzz/run-fuzzers.sh [seconds per target] [target...]
# FUZZ_RUNS=<n> stops each target after n executions instead of a time.
# Exits non-zero when a target crashed, hung (60 s: a starved process on a
# busy machine must not count) or broke an invariant;
# the input is in build-fuzz/findings/<target>/ (once fixed, commit it as
# tests/fuzz/corpus/<target>/crash-<what> so the replay test keeps it).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-15}
shift || true
targets=("$@")
((${#targets[@]})) || targets=($(sed -n 's/^ *kestrune_fuzz_target(\([a-z_]*\).*/\1/p' tests/fuzz/CMakeLists.txt))

source scripts/configure-sanitized.sh
configure_sanitized build-fuzz address,undefined -DCMAKE_CXX_COMPILER=g++ -DKESTRUNE_FUZZ=ON \
  -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_VM_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}" >/dev/null

# Leaks are left to the replay tests of the sanitizer build: this libFuzzer
# cannot hook g++'s allocator to tell a leak from a live input.
export ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=0
export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1

limit=(-max_total_time="$seconds")
[[ -n ${FUZZ_RUNS:-} ]] && limit=(-runs="$FUZZ_RUNS")

status=0
results=()
for target in "${targets[@]}"; do
  findings=build-fuzz/findings/$target
  work=build-fuzz/corpus/$target  # new inputs go here, not into the tree
  mkdir -p "$findings" "$work"
  log=build-fuzz/fuzz-$target.log
  rc=0
  "build-fuzz/tests/fuzz/$target" "${limit[@]}" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  crashes=$(find "$findings" -type f | wc -l)
  if ((rc != 0)); then
    status=1
    grep -E 'ERROR|SUMMARY|invariant failed|Test unit written' "$log" | head -10
  fi
  if ((rc == 0)); then
    echo "fuzz: $target passed (${runs:-?} executions)"
  else
    echo "fuzz: $target FAILED (status $rc, $crashes findings in $findings)"
  fi
  results+=("$(printf '%-24s %14s %8s %8s' "$target" "${runs:-?}" "$crashes" "$rc")")
done
printf '%-24s %14s %8s %8s\n' target executions findings status
printf '%s\n' "${results[@]}"
exit $status
