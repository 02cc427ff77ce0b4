#!/usr/bin/env bash
# Installs everything the tests need, builds with warnings as errors, starts the test servers,
# runs every test, then the unit tests again under AddressSanitizer and UBSan, then the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
bash scripts/build.sh default
# playwright-core for the browser tests (web/test), exactly as locked.
npm ci --prefix web/test --no-audit --no-fund
# oidc-provider, the identity provider of the single sign-on tests (tests/harness/oidc.sh).
npm ci --prefix tests/oidc --no-audit --no-fund

# Each harness script starts its servers on loopback and writes the variables the tests read
# into $BRV_HARNESS_DIR/env.sh; all of them are stopped again however the run ends.
export BRV_HARNESS_DIR="${BRV_HARNESS_DIR:-$(mktemp -d /tmp/brvharness-XXXXXX)}"
chmod 755 "$BRV_HARNESS_DIR"
harnesses=()
stop_harnesses() {
  for h in "${harnesses[@]}"; do bash "$h" stop || true; done
}
trap stop_harnesses EXIT
for h in "$root"/tests/harness/*.sh; do
  [[ -f "$h" ]] || continue
  harnesses+=("$h")
  bash "$h" start
done
if [[ -f "$BRV_HARNESS_DIR/env.sh" ]]; then
  # shellcheck disable=SC1091
  source "$BRV_HARNESS_DIR/env.sh"
fi

status=0
if [[ "${BRV_SKIP_ASAN:-}" != "1" ]]; then
  # Only the unit-test programs: the sanitizer run covers the unit tests alone.
  bash scripts/build.sh asan --target unit_tests
  ctest --preset asan || status=$?
fi
ctest --preset default || status=$?
# The fuzz targets, side by side for a bounded time (fuzz/README.md).
if [[ "${BRV_SKIP_FUZZ:-}" != "1" ]]; then
  bash scripts/fuzz.sh ci || status=$?
fi
exit $status
