#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core, typescript, axe-core, at the
# versions of package-lock.json) into tests/browser/node_modules, and nowhere else, when
# one of them is missing or at another version.
set -euo pipefail
cd "$(dirname "$0")"
installed=$(node -e '
  const fs = require("fs");
  const wanted = require("./package.json").dependencies;
  for (const [name, version] of Object.entries(wanted)) {
    try {
      if (JSON.parse(fs.readFileSync("node_modules/" + name + "/package.json", "utf8")).version !== version) process.exit(1);
    } catch (e) { process.exit(1); }
  }' && echo yes || echo no)
[[ $installed == yes ]] && exit 0
npm ci --no-audit --no-fund
