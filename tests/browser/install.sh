#!/usr/bin/env bash
# Installs playwright-core (package-lock.json) into tests/browser/node_modules, and
# nowhere else, when it is not there yet.
set -euo pipefail
cd "$(dirname "$0")"
if [[ -f node_modules/playwright-core/package.json ]] &&
   grep -q "\"version\": \"$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' package.json)\"" node_modules/playwright-core/package.json; then
  exit 0
fi
npm ci --no-audit --no-fund
