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

# Every temporary file of the tests goes under one folder of this run, removed at the end however
# the run ends: a test program killed at its time limit, a crashed server or a test that leaves its
# folder behind cannot fill the disk of a machine that runs the tests again and again. Servers the
# tests start under other accounts (postgres) must be able to reach their folders in it.
run_tmp=$(mktemp -d /tmp/brv-run-XXXXXX)
chmod 755 "$run_tmp"
export TMPDIR="$run_tmp"

# Each harness script starts its servers on loopback and writes the variables the tests read
# into $BRV_HARNESS_DIR/env.sh; all of them are stopped again however the run ends.
export BRV_HARNESS_DIR="${BRV_HARNESS_DIR:-$(mktemp -d "$run_tmp/brvharness-XXXXXX")}"
chmod 755 "$BRV_HARNESS_DIR"
harnesses=()
# What ctest printed, kept until the end for the summary of what failed.
logs=$(mktemp -d /tmp/brv-testlogs-XXXXXX)
stop_harnesses() {
  for h in "${harnesses[@]}"; do bash "$h" stop || true; done
  print_stages
  bash "$root/scripts/failed-tests.sh" "tests=$logs/tests.log" "sanitizer=$logs/asan-tests.log" || true
  rm -rf "$logs" "$run_tmp"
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
# The sanitizer build and the fuzz targets' build (clang, folders of their own) need no test server,
# and the default tests mostly wait on servers and browsers: on 8 cores they keep about half of them
# busy. Where there are cores to spare, the sanitizer build runs beside those tests at the lowest
# priority; then the sanitizer tests run at normal priority on half the cores (so that neither kind
# of test is timed while starved of CPU, and together they ask for about what the machine has),
# while the fuzz build takes what is left. The fuzz run comes last. With fewer cores the stages run
# one after the other.
beside=0
if (($(nproc) >= 4)); then beside=1; fi
asan=1
if [[ "${BRV_SKIP_ASAN:-}" == "1" ]]; then asan=0; fi
fuzz=1
if [[ "${BRV_SKIP_FUZZ:-}" == "1" ]]; then fuzz=0; fi

# Only the unit-test programs: the sanitizer run covers the unit tests alone.
build_asan() { bash scripts/build.sh asan --target unit_tests; }
run_asan() {
  seed_test_costs build-asan
  ctest --preset asan "$@"
}

if ((beside == 0 && asan == 1)); then
  build_asan
  stage_done "sanitizer build"
  run_asan 2>&1 | tee "$logs/asan-tests.log" || status=$?
  stage_done "sanitizer tests"
fi

fmt_secs() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
builds_pid=
if ((beside == 1 && (asan == 1 || fuzz == 1))); then
  side=$(mktemp -d /tmp/brv-beside-XXXXXX)
  (
    set +e
    if ((asan == 1)); then
      t0=$SECONDS
      nice -n 19 bash scripts/build.sh asan --target unit_tests >"$side/asan-build.log" 2>&1
      echo "$? $((SECONDS - t0))" >"$side/asan-build.rc"
    fi
    # The fuzz build takes what CPU the tests leave.
    if ((fuzz == 1)); then nice -n 19 bash scripts/fuzz.sh build >"$side/fuzz-build.log" 2>&1 & fi
    if ((asan == 1)) && [[ "$(cut -d' ' -f1 "$side/asan-build.rc")" == "0" ]]; then
      t0=$SECONDS
      run_asan -j $(($(nproc) / 2)) >"$side/asan-tests.log" 2>&1
      echo "$? $((SECONDS - t0))" >"$side/asan-tests.rc"
    fi
    wait
  ) &
  builds_pid=$!
fi
seed_test_costs build
ctest --preset default 2>&1 | tee "$logs/tests.log" || status=$?
stage_done tests
if [[ -n "$builds_pid" ]]; then
  wait "$builds_pid" || true
  stage_done "beside, past them"
  if ((asan == 1)); then
    read -r asan_status asan_secs <"$side/asan-build.rc" || asan_status=1
    echo "the sanitizer build beside the tests took $(fmt_secs "${asan_secs:-0}")"
    if [[ "$asan_status" != "0" ]]; then
      # Its errors as the build printed them; nothing of the sanitizer run can go on.
      tail -n 200 "$side/asan-build.log"
      echo "the sanitizer build failed"
      status=1
    else
      read -r asan_tests_status asan_tests_secs <"$side/asan-tests.rc" || asan_tests_status=1
      echo "the sanitizer tests beside the tests took $(fmt_secs "${asan_tests_secs:-0}"); what they printed:"
      cat "$side/asan-tests.log"
      cp "$side/asan-tests.log" "$logs/asan-tests.log"
      if [[ "$asan_tests_status" != "0" ]]; then status=$asan_tests_status; fi
    fi
  fi
  rm -rf "$side"
fi
# The fuzz targets, side by side for a bounded time (fuzz/README.md).
if ((fuzz == 1)); then
  # Its errors, if the build beside the tests failed, are printed by this stage, which builds again.
  rm -f "${fuzz_build_log:-}"
  bash scripts/fuzz.sh ci || status=$?
  stage_done fuzz
fi
exit $status
