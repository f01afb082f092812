#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs each from its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS]       each target for SECONDS (default 20)
#        scripts/fuzz.sh --long TARGET [libFuzzer options...]
#                                        one target without a time bound, for long runs
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --test
seconds=20
if [[ "${1:-}" == "--long" ]]; then
  target="$2"
  shift 2
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHARBSEAL_TESTS=OFF -DHARBSEAL_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target "$target"
  mkdir -p "build-fuzz/tests/fuzz/corpus-$target"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0"
  exec "build-fuzz/$target" -artifact_prefix="build-fuzz/tests/fuzz/$target-" "$@" \
    "build-fuzz/tests/fuzz/corpus-$target" \
    "tests/fuzz/corpus/$target"
fi
if [[ -n "${1:-}" ]]; then seconds="$1"; fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHARBSEAL_TESTS=OFF -DHARBSEAL_FUZZ=ON -DHARBSEAL_FUZZ_SECONDS="$seconds"
cmake --build build-fuzz -j "$(nproc)"
cd build-fuzz
ctest --output-on-failure --no-tests=error -j "$(nproc)" -R '^fuzz_'
