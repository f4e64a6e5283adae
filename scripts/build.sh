#!/usr/bin/env bash
# Configures and builds the project into ./build (or $BUILD_DIR), with
# warnings as errors. Configuring is quiet unless it fails: then cmake's
# whole output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
if ! configure_output=$(cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUNE_WARNINGS_AS_ERRORS=ON "$@" 2>&1); then
  printf '%s\n' "$configure_output" >&2
  echo "build.sh: configuring $build_dir failed" >&2
  exit 1
fi
# BUILD_TARGETS: the targets to build (separated by spaces); all by default.
read -r -a targets <<<"${BUILD_TARGETS:-}"
cmake --build "$build_dir" ${targets[@]:+--target "${targets[@]}"}
