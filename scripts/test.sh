#!/usr/bin/env bash
# Installs everything the tests need, builds with warnings as errors, starts the test servers,
# runs every test, then the unit tests again under AddressSanitizer and UBSan, then the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The time of each stage, printed as it ends and again together at the end, so that the run's
# budget can be watched.
stage_names=()
stage_secs=()
stage_start=$SECONDS
stage_done() {
  local took=$((SECONDS - stage_start))
  stage_names+=("$1")
  stage_secs+=("$took")
  printf 'stage %s: %dm%02ds\n' "$1" $((took / 60)) $((took % 60))
  stage_start=$SECONDS
}
print_stages() {
  local i
  echo "stage times:"
  for i in "${!stage_names[@]}"; do
    printf '  %-16s %dm%02ds\n' "${stage_names[$i]}" $((stage_secs[i] / 60)) $((stage_secs[i] % 60))
  done
  printf '  %-16s %dm%02ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}

bash scripts/deps.sh
# playwright-core for the browser tests (web/test), exactly as locked.
npm ci --prefix web/test --no-audit --no-fund
# oidc-provider, the identity provider of the single sign-on tests (tests/harness/oidc.sh).
npm ci --prefix tests/oidc --no-audit --no-fund
# The official MCP SDK client of the MCP endpoint's tests (tests/mcp-sdk), exactly as locked.
npm ci --prefix tests/mcp-sdk --no-audit --no-fund
stage_done deps
bash scripts/build.sh default
stage_done build

# Each harness script starts its servers on loopback and writes the variables the tests read
# into $BRV_HARNESS_DIR/env.sh; all of them are stopped again however the run ends.
export BRV_HARNESS_DIR="${BRV_HARNESS_DIR:-$(mktemp -d /tmp/brvharness-XXXXXX)}"
chmod 755 "$BRV_HARNESS_DIR"
harnesses=()
stop_harnesses() {
  for h in "${harnesses[@]}"; do bash "$h" stop || true; done
  print_stages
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
stage_done "test servers"

# ctest starts the tests that took longest first when it knows how long each took; a fresh build
# folder does not, and would begin the slowest ones last. It starts from the times of a recent run
# (tests/ctest-costs.txt), which ctest then keeps up to date in the build folder.
seed_test_costs() {
  local costs="$root/$1/Testing/Temporary/CTestCostData.txt"
  if [[ ! -f "$costs" ]]; then
    mkdir -p "$(dirname "$costs")"
    cp "$root/tests/ctest-costs.txt" "$costs"
  fi
}

status=0
if [[ "${BRV_SKIP_ASAN:-}" != "1" ]]; then
  # Only the unit-test programs: the sanitizer run covers the unit tests alone.
  bash scripts/build.sh asan --target unit_tests
  stage_done "sanitizer build"
  seed_test_costs build-asan
  ctest --preset asan || status=$?
  stage_done "sanitizer tests"
fi
# The fuzz targets' build (clang, a folder of its own) needs no test server and the tests mostly
# wait on servers and browsers: where there are cores to spare it runs beside them at the lowest
# priority. Its errors, if any, are printed by the fuzz stage, which builds again.
fuzz_build_pid=
if [[ "${BRV_SKIP_FUZZ:-}" != "1" ]] && (($(nproc) >= 4)); then
  fuzz_build_log=$(mktemp /tmp/brv-fuzz-build-XXXXXX.log)
  nice -n 19 bash scripts/fuzz.sh build >"$fuzz_build_log" 2>&1 &
  fuzz_build_pid=$!
fi
seed_test_costs build
ctest --preset default || status=$?
stage_done tests
# The fuzz targets, side by side for a bounded time (fuzz/README.md).
if [[ "${BRV_SKIP_FUZZ:-}" != "1" ]]; then
  if [[ -n "$fuzz_build_pid" ]]; then
    wait "$fuzz_build_pid" || echo "the fuzz build beside the tests failed; building again"
    rm -f "$fuzz_build_log"
  fi
  bash scripts/fuzz.sh ci || status=$?
  stage_done fuzz
fi
exit $status
