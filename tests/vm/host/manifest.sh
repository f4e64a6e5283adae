# Reads the guest-test manifest written by tests/vm/CMakeLists.txt (sourced).
#
# One block per test, one item per line, so that arguments need no quoting:
#   test <name> <timeout seconds>
#   arg <program>
#   arg <argument>        (any number)
#   end

declare -a test_names=()
declare -A test_timeout=() test_block=()
declare -a plan_names=()
plan_timeout_sum=0

manifest_load() {
  local file=$1 line kind rest name='' block='' timeout
  while IFS= read -r line || [[ -n $line ]]; do
    kind=${line%% *}
    rest=${line#* }
    case $kind in
      test)
        [[ -z $name ]] || die "$file: test $name has no end"
        read -r name timeout <<<"$rest"
        [[ $name =~ ^[A-Za-z0-9_.+-]+$ ]] || die "$file: bad test name '$name'"
        [[ $timeout =~ ^[1-9][0-9]*$ ]] || die "$file: bad timeout for $name"
        [[ -z ${test_timeout[$name]:-} ]] || die "$file: $name is listed twice"
        block=$line$'\n'
        ;;
      arg)
        [[ -n $name ]] || die "$file: argument outside a test"
        block+=$line$'\n'
        ;;
      end)
        [[ -n $name && $block == *$'\narg '* ]] || die "$file: test $name has no program"
        test_names+=("$name")
        test_timeout[$name]=$timeout
        test_block[$name]=$block$line$'\n'
        name=''
        ;;
      '') ;;
      *) die "$file: unexpected line '$line'" ;;
    esac
  done <"$file"
  [[ -z $name ]] || die "$file: test $name has no end"
}

# Keeps the manifest's order; with no names given every test is selected.
manifest_select() {
  local wanted name
  declare -A pick=()
  for wanted in "$@"; do
    [[ -n ${test_timeout[$wanted]:-} ]] || die_usage "no guest test named '$wanted' (see --list)"
    pick[$wanted]=1
  done
  for name in "${test_names[@]}"; do
    if (($# == 0)) || [[ -n ${pick[$name]:-} ]]; then
      plan_names+=("$name")
      plan_timeout_sum=$((plan_timeout_sum + test_timeout[$name]))
    fi
  done
}

manifest_write_plan() {
  local name
  for name in "${plan_names[@]}"; do
    printf '%s' "${test_block[$name]}"
  done >"$1"
}
