#!/usr/bin/env bash
# Installs what is missing, builds, and runs build/harbseal in the foreground.
# Usage: scripts/run.sh [harbseal options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARBSEAL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target harbseal
exec build/harbseal "$@"
