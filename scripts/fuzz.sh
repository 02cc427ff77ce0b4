#!/usr/bin/env bash
# Builds and runs the fuzz targets (fuzz/README.md) with clang, libFuzzer, ASan and UBSan in a
# build folder of their own (build-fuzz, or $BRV_FUZZ_BUILD).
#
#   scripts/fuzz.sh build                      configure and build every target
#   scripts/fuzz.sh run <name> [seconds] [libFuzzer options...]
#                                              fuzz one target (default 300 s), keeping what it
#                                              finds in build-fuzz/corpus/<name>
#   scripts/fuzz.sh merge <name>               add to fuzz/corpus/<name> the inputs of
#                                              build-fuzz/corpus/<name> that reach new code
#   scripts/fuzz.sh ci [seconds]               build, then run every target side by side for the
#                                              given time (default 75 s); any crash, leak, timeout
#                                              or allocation over 256 MiB fails
#                                              ($BRV_FUZZ_TARGETS: only the targets named there)
#
# Every run uses the limits of CI: at most 256 MiB resident and per allocation, 20 s per input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="${BRV_FUZZ_BUILD:-$root/build-fuzz}"
cc="${BRV_FUZZ_CC:-clang-19}"
cxx="${BRV_FUZZ_CXX:-clang++-19}"
limits=(-rss_limit_mb=256 -malloc_limit_mb=256 -timeout=20 -detect_leaks=1 -print_final_stats=1)
# A smaller quarantine than the default 256 MiB, so that the 256 MiB resident limit measures the
# code under test rather than ASan's hold on freed memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Reports name functions and lines only with the symbolizer of the same LLVM release.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" && -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi

# Every target, or those named in $BRV_FUZZ_TARGETS.
targets() {
  if [[ -n "${BRV_FUZZ_TARGETS:-}" ]]; then
    echo "$BRV_FUZZ_TARGETS"
    return
  fi
  for f in "$root"/fuzz/*_fuzz.cc; do
    basename "$f" _fuzz.cc
  done
}

# The program of a target: the fuzz build's, or for the targets the sanitizer build makes (those
# that link most of the program, fuzz/CMakeLists.txt) the sanitizer build's.
asan_dir="${BRV_ASAN_BUILD:-$root/build-asan}"
in_sanitizer_build() { grep -q "brv_fuzz_target($1 IN_SANITIZER_BUILD" "$root/fuzz/CMakeLists.txt"; }
target_bin() {
  if in_sanitizer_build "$1"; then echo "$asan_dir/fuzz/$1_fuzz"; else echo "$dir/fuzz/$1_fuzz"; fi
}

build() {
  # Only the fuzz programs and the libraries they link are built; -O1 keeps the build quick while
  # the sanitizers still see through the code, and assertions stay on.
  CC="$cc" CXX="$cxx" cmake -S "$root" -B "$dir" -G Ninja -DBRV_FUZZ=ON -DBRV_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
  cmake --build "$dir" --target fuzz_all -j "${BRV_FUZZ_JOBS:-$(nproc)}"
  # The sanitizer build's targets, where that build has not made them (the test command builds them
  # with the unit tests).
  local name
  for name in $(targets); do
    if in_sanitizer_build "$name" && [[ ! -x "$(target_bin "$name")" ]]; then
      bash "$root/scripts/build.sh" asan --target "${name}_fuzz"
    fi
  done
}

# Targets that need files work below $BRV_FUZZ_TMP: a fresh folder on memory when there is one,
# removed when this script ends.
scratch_dir() {
  if [[ -z "${BRV_FUZZ_TMP:-}" ]]; then
    local base=/dev/shm
    [[ -w "$base" ]] || base="${TMPDIR:-/tmp}"
    BRV_FUZZ_TMP=$(mktemp -d "$base/brv-fuzz-XXXXXX")
    export BRV_FUZZ_TMP
    trap 'rm -rf "$BRV_FUZZ_TMP"' EXIT
  fi
}

# run_one <name> <seconds> [options...]: the target over its working corpus (where new inputs go)
# and its committed one.
run_one() {
  local name=$1 secs=$2
  shift 2
  local bin
  bin=$(target_bin "$name")
  [[ -x "$bin" ]] || { echo "no fuzz target $name (scripts/fuzz.sh build)" >&2; return 2; }
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
  scratch_dir
  "$bin" "${limits[@]}" -max_total_time="$secs" -artifact_prefix="$dir/artifacts/$name/" "$@" \
    "$dir/corpus/$name" "$root/fuzz/corpus/$name"
}

cmd="${1:-}"
shift || true
case "$cmd" in
  build)
    build
    ;;
  run)
    name="${1:?usage: scripts/fuzz.sh run <name> [seconds] [libFuzzer options...]}"
    secs="${2:-300}"
    shift 2 || shift $#
    run_one "$name" "$secs" "$@"
    ;;
  merge)
    name="${1:?usage: scripts/fuzz.sh merge <name>}"
    "$(target_bin "$name")" "${limits[@]}" -merge=1 "$root/fuzz/corpus/$name" "$dir/corpus/$name"
    ;;
  ci)
    secs="${1:-75}"
    build
    scratch_dir
    mkdir -p "$dir/logs"
    declare -A pids
    start=$(date +%s)
    for name in $(targets); do
      # A target that does not stop by itself within the bound counts as a failure.
      timeout -k 10 $((secs + 45)) bash "$0" run "$name" "$secs" >"$dir/logs/$name.log" 2>&1 &
      pids[$name]=$!
    done
    passed=0 failed=0
    for name in $(targets); do
      rc=0
      wait "${pids[$name]}" || rc=$?
      runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$name.log" | grep -o '[0-9]*$' || true)
      if ((rc == 0)); then
        passed=$((passed + 1))
        echo "fuzz $name: ok (${runs:-?} inputs)"
      else
        failed=$((failed + 1))
        echo "fuzz $name: FAILED (status $rc); the end of $dir/logs/$name.log:"
        tail -n 60 "$dir/logs/$name.log" | sed 's/^/    /'
        ls "$dir/artifacts/$name" 2>/dev/null | sed "s|^|    input kept: $dir/artifacts/$name/|"
      fi
    done
    echo "fuzzing took $(($(date +%s) - start)) s"
    echo "fuzz: $passed passed, $failed failed"
    ((failed == 0))
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
