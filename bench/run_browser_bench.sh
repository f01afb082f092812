#!/usr/bin/env bash
# Twenty parallel "/ws/echo" calls from one page in Debian's chromium: twenty plain
# WebSockets opened at once (what a page did before harbseal.js) against the same
# twenty calls through harbseal.js, which keeps at most four in flight.
#   bench/run_browser_bench.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

bash scripts/deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARBSEAL_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)" --target harbseal harbseal_page >/dev/null
bash tests/browser/install.sh >/dev/null
HARBSEAL_BUILD=$PWD/build /usr/bin/python3 bench/browser_parallel.py "$rounds"
