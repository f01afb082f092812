#!/usr/bin/env bash
# Installs the Debian packages Harbseal needs that are not installed yet.
# Usage: scripts/deps.sh [--test]   (--test adds the packages the test suite uses)
# Does nothing when every package is already there.
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config
  libpoco-dev libssl-dev openssl
  libxerces-c-dev libxml-security-c-dev
  libpcsclite-dev libp11-kit-dev libpsl-dev
)
# clang, libclang-rt-14-dev: the libFuzzer targets (scripts/fuzz.sh).
# tzdata: tests check answers in named time zones;
# libnss3-tools: certutil, for the browser trust steps the README gives and the
# browser tests; chromium and nodejs (with npm, for playwright-core, axe-core and
# typescript in tests/browser/):
# the browser tests; firefox-esr: the Firefox trust test (driven over WebDriver BiDi);
# dpkg-dev: the package test (dpkg-shlibdeps); lintian: the package test's policy check;
# systemd: systemd-socket-activate and systemd-analyze for the socket activation and
# unit tests. The genuine card stack (tests/e2e/genuine_card.py): libcacard-dev for the
# virtual card bridge, pcscd and vsmartcard-vpcd for its readers, opensc, softhsm2 and
# libnss3-tools (modutil) for the card's token, iproute2 for its network namespace.
test_pkgs=(
  googletest libgtest-dev libgmock-dev
  softhsm2 opensc xmlsec1
  python3 python3-websockets python3-cryptography
  pcscd vsmartcard-vpcd vsmartcard-vpicc python3-pycryptodome
  libcacard-dev iproute2
  tzdata libnss3-tools
  clang libclang-rt-14-dev
  chromium firefox-esr nodejs dpkg-dev lintian systemd
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
