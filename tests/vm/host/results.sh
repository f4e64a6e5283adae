# Reads the guest's result channel back and decides the run (sourced).
# Only explicit markers count: a test passed when the guest reported its end
# with status 0, and the run passed when every planned test passed and the
# guest then reported that it was done.

# Stops the machine when the guest's /init has not said BOOTED on the result
# port within <bound> seconds of the start, and leaves a note for the report.
boot_watch() {
  local vm=$1 bound=$2 run=$3
  local deadline=$((SECONDS + bound))
  while ((SECONDS < deadline)); do
    grep -q '^KESTRUNE-VM BOOTED' "$run/results.log" && return 0
    kill -0 "$vm" 2>/dev/null || return 0
    sleep 1
  done
  grep -q '^KESTRUNE-VM BOOTED' "$run/results.log" && return 0
  echo "$bound" >"$run/no-boot"
  kill -TERM "$vm" 2>/dev/null
  return 0
}

results_report() {
  local file=$1 qemu_status=$2 overall=$3
  local line words name ready=0 all_done=0 setup_failure=''
  declare -A began=() status=() timed_out=() seconds=()
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ $line == 'KESTRUNE-VM '* ]] || continue
    read -r -a words <<<"${line#KESTRUNE-VM }"
    case ${words[0]} in
      READY) ready=1 ;;
      SETUP-FAILED) setup_failure=${line#*SETUP-FAILED } ;;
      BEGIN) began[${words[1]}]=1 ;;
      END)
        name=${words[1]}
        status[$name]=${words[2]#status=}
        seconds[$name]=${words[3]#seconds=}
        timed_out[$name]=${words[4]#timeout=}
        ;;
      ALLDONE) all_done=1 ;;
    esac
  done <"$file"

  local failed=0
  echo "==== guest test results ($kernel_release)"
  for name in "${plan_names[@]}"; do
    if [[ -n ${status[$name]:-} ]]; then
      if [[ ${status[$name]} == 0 ]]; then
        echo "PASS $name (${seconds[$name]} s)"
        continue
      elif [[ ${timed_out[$name]} == 1 ]]; then
        echo "FAIL $name (timed out after ${test_timeout[$name]} s)"
      else
        echo "FAIL $name (exit status ${status[$name]})"
      fi
    elif [[ -n ${began[$name]:-} ]]; then
      echo "FAIL $name (no result: the guest stopped during the test)"
    else
      echo "FAIL $name (not run)"
    fi
    failed=$((failed + 1))
  done

  local verdict=0
  if ((failed > 0)); then
    verdict=1
  fi
  if [[ -f $run_dir/no-boot ]]; then
    echo "FAIL the guest gave no sign of life within $(<"$run_dir/no-boot") s of its start (accelerator: $accel_name; see $run_dir/console.log)"
    verdict=1
  elif [[ -n $setup_failure ]]; then
    echo "FAIL the guest could not be prepared: $setup_failure"
    verdict=1
  elif ((!ready)); then
    echo "FAIL the guest never became ready (see $run_dir/console.log)"
    verdict=1
  fi
  if ((!all_done)); then
    echo "FAIL the guest did not report that it was done"
    verdict=1
  fi
  if [[ -f $run_dir/no-boot ]]; then
    :   # stopped by the boot watch, said above
  elif ((qemu_status == 124 || qemu_status == 137)); then
    echo "FAIL the virtual machine was stopped after ${overall} s"
    verdict=1
  elif ((qemu_status != 0)); then
    echo "FAIL qemu exited with status $qemu_status"
    verdict=1
  fi
  if ((verdict == 0)); then
    echo "==== all ${#plan_names[@]} guest test(s) passed"
  else
    echo "==== guest tests failed: $failed of ${#plan_names[@]}"
  fi
  return "$verdict"
}
