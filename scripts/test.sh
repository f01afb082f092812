#!/usr/bin/env bash
# Installs what is missing (test packages too), builds, and runs every test.
# Usage: scripts/test.sh [--sanitize]
#   --sanitize  builds into build-sanitize/ with AddressSanitizer and
#               UndefinedBehaviorSanitizer and runs the whole suite there.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
# scripts/run.sh configures the same build/ without tests; switch them on again.
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARBSEAL_TESTS=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build-sanitize
  cmake_args+=(-DHARBSEAL_SANITIZE=ON)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}"
fi

bash scripts/deps.sh --test
cmake -S . -B "$build_dir" "${cmake_args[@]}"
cmake --build "$build_dir" -j "$(nproc)"
cd "$build_dir"
# A build that found no tests is a failure, not a pass.
ctest --output-on-failure --no-tests=error -j "$(nproc)"
