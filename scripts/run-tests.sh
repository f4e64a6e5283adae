#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the ordinary build
# (./build, the real-kernel VM tests included), then the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (./build-asan) and the
# threaded programs under ThreadSanitizer (./build-tsan), then each
# fuzz target for a few seconds (./build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
(cd build && ctest --output-on-failure --timeout 1800 "$@")
KESTRUNE_TSAN=1 scripts/sanitize-tests.sh
tests/fuzz/run-fuzzers.sh 20
