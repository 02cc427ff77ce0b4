#!/usr/bin/env bash
# Installs everything the tests need, builds with warnings as errors, starts the test servers,
# runs every test, then the unit tests again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh default
status=0
if [[ "${BRV_SKIP_ASAN:-}" != "1" ]]; then
  bash scripts/build.sh asan
  ctest --preset asan || status=$?
fi
ctest --preset default || status=$?
exit $status
