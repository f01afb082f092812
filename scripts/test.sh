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
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0}"
fi

bash scripts/deps.sh --test
cmake -S . -B "$build_dir" "${cmake_args[@]}"
cmake --build "$build_dir" -j "$(nproc)"
cd "$build_dir"
# A build that found no tests is a failure, not a pass.
mkdir -p Testing
set +e
ctest --output-on-failure --no-tests=error -j "$(nproc)" 2>&1 | tee Testing/ctest-output.txt
verdict=${PIPESTATUS[0]}
set -e

# The tests that did not run here, each with the reason it gave, last, so that a
# skip is never taken for a pass.
mapfile -t skipped < <(sed -nE 's/.*Test +#[0-9]+: ([^ ]+) \.*\*\*\*Skipped.*/\1/p' Testing/ctest-output.txt)
if ((${#skipped[@]} > 0)); then
  echo
  echo "Skipped, did not run here:"
  for name in "${skipped[@]}"; do
    reasons=$(awk -v test="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " test "$" { inside = 1; next }
        inside && /^<end of output>/ { inside = 0 }
        inside' Testing/Temporary/LastTest.log |
      grep -oE "skipped '.*'" | sort -u | paste -sd ';' -)
    echo "  $name${reasons:+ ($reasons)}"
  done
fi
summary=$(grep -oE '[0-9]+ tests failed out of [0-9]+' Testing/ctest-output.txt | tail -1 || true)
if [[ -n "$summary" ]]; then
  read -r failed _ _ _ _ total <<<"$summary"
  echo "tests: $((total - failed - ${#skipped[@]})) passed, $failed failed, ${#skipped[@]} skipped"
fi
exit "$verdict"
