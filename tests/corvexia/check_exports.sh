#!/bin/sh
# Compares the dynamic symbols the token library defines with the list of its
# exported names: nothing missing, nothing extra.
# Usage: check_exports.sh LIBRARY EXPECTED_NAMES
set -eu
nm -D --defined-only "$1" | awk '{print $3}' | LC_ALL=C sort | diff -u "$2" -
