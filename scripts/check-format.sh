#!/usr/bin/env bash
# Lists the C++ files of base/, src/, orvanel_nuvrel/ and tests/ that clang-format
# (.clang-format at the top) would change, and exits 1 when there is one.
#   scripts/check-format.sh [--diff]   # --diff also shows the changes
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "check-format: clang-format is not installed (scripts/install-deps.sh)" >&2
  exit 2
}
show_diff=0
[[ ${1:-} == --diff ]] && show_diff=1

differing=0
while IFS= read -r -d '' file; do
  if ! "$clang_format" --style=file "$file" | cmp -s "$file" -; then
    echo "$file"
    ((show_diff)) && "$clang_format" --style=file "$file" | diff -u "$file" - || true
    differing=$((differing + 1))
  fi
done < <(git ls-files -z -- 'base/*.cpp' 'base/*.hpp' 'src/*.cpp' 'src/*.hpp' 'orvanel_nuvrel/*.cpp' 'orvanel_nuvrel/*.hpp' \
  'tests/*.cpp' 'tests/*.hpp')

if ((differing)); then
  echo "check-format: $differing file(s) differ from .clang-format (clang-format -i <file> fixes one)" >&2
  exit 1
fi
