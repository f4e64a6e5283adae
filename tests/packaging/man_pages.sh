#!/bin/bash
# Keeps each manual page of packaging/man in step with its program: the
# options its OPTIONS section lists are exactly those the program's help
# shows, and every environment variable the help names is in its
# ENVIRONMENT section. A page without a line in the table below fails, so a
# new page comes with its check.
# Arguments: the build directory, the directory of the pages.
set -euo pipefail
build=$1
pages_dir=$2

# page | program in the build directory | help invocations, separated by ";"
pages=(
  "kestrune-service.8|src/kestrune-service|--help"
  "kestrunectl.1|src/kestrunectl|--help;up --help;down --help;show --help;list --help"
)

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# The option names (-x, --long) of a help text's option lines.
help_options() {
  grep -E '^[[:space:]]+-' | sed -E 's/^[[:space:]]+//; s/[[:space:]]{2,}.*//; s/[[:space:]][A-Z_]+.*//' |
    grep -oE -- '(^|,)--?[A-Za-z0-9][A-Za-z0-9-]*' | sed 's/^,//' | sort -u
}

# The text of one section of a roff page, with its escapes for "-" undone.
page_section() {
  awk -v want="$2" '/^\.SH / { on = ($2 == want) ; next } on' "$1" | sed 's/\\-/-/g; s/\\f[BIRP]//g'
}

# The option names of the OPTIONS section: those on the line after each .TP.
page_options() {
  page_section "$1" OPTIONS | awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' |
    grep -oE -- '(^|[ ,"])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed 's/^[ ,"]//' | sort -u
}

declare -A listed=()
for entry in "${pages[@]}"; do
  IFS='|' read -r page program invocations <<<"$entry"
  listed[$page]=1
  file=$pages_dir/$page
  [[ -f $file ]] || fail "no page $file"
  [[ -x $build/$program ]] || fail "$build/$program is not built"
  help=''
  IFS=';' read -r -a calls <<<"$invocations"
  for call in "${calls[@]}"; do
    read -r -a args <<<"$call"
    help+=$("$build/$program" "${args[@]}")$'\n'
  done
  from_help=$(help_options <<<"$help")
  from_page=$(page_options "$file")
  [[ -n $from_help ]] || fail "$page: no option found in the help of $program"
  if [[ $from_help != "$from_page" ]]; then
    diff <(echo "$from_help") <(echo "$from_page") | sed 's/^</  help only:/; s/^>/  page only:/' | grep only >&2 || true
    fail "$page lists other options than $program's help"
  fi
  environment=$(page_section "$file" ENVIRONMENT)
  for variable in $(grep -oE 'Env:[A-Z_][A-Z0-9_]*' <<<"$help" | cut -d: -f2 | sort -u); do
    grep -qE "^\.B[R]? $variable( |$)" <<<"$environment" || fail "$page: ENVIRONMENT lacks $variable"
  done
  echo "$page: options $(xargs <<<"$from_page") as in $program's help"
done

for file in "$pages_dir"/*.[1-8]; do
  [[ -n ${listed[$(basename "$file")]:-} ]] || fail "$(basename "$file") has no line in $0"
done
