#!/usr/bin/env bash
# Prints, from the logs of ctest runs, which tests did not pass and the part of its output that
# says why. scripts/test.sh calls it last, so that a CI that shows only the end of a long run still
# shows what failed, not only that something did.
#
#   scripts/failed-tests.sh NAME=LOG [NAME=LOG ...]
#
# Each excerpt starts a little before the first failure in the test's output (gtest's, a
# sanitizer's, or a browser test's "not ok"), or is the end of that output when there is none, and
# is kept short; the whole output stays in the log above.
set -euo pipefail

any=0
for arg in "$@"; do
  name=${arg%%=*}
  log=${arg#*=}
  [[ -f "$log" ]] || continue
  # ctest prints a finished test's result line, then (with --output-on-failure) its output, which
  # runs to the next line ctest prints of its own.
  out=$(awk -v run="$name" '
    function flush() {
      if (cur == "") return
      first = 0
      for (i = 1; i <= n && !first; i++) if (lines[i] ~ /: Failure$|ERROR: [A-Za-z]*Sanitizer|runtime error:|^ *not ok /) first = i
      for (i = 1; i <= n && !first; i++) if (lines[i] ~ /\[  FAILED  \]/) first = i
      from = first ? (first > 3 ? first - 3 : 1) : (n > 25 ? n - 24 : 1)
      to = from + 24; if (to > n) to = n
      print "--- " run ": " cur
      for (i = from; i <= to; i++) print "    " substr(lines[i], 1, 300)
      if (to < n) print "    [" n - to " more lines in the log]"
      cur = ""
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ {
      flush()
      if ($0 ~ /Test +#[0-9]+: / && $0 ~ /\*\*\*|Subprocess aborted|Child aborted|Not Run|Exit code/ && $0 !~ /Skipped/) {
        cur = $0; sub(/^ *[0-9]+\/[0-9]+ /, "", cur); gsub(/ \.\.+ */, "  ", cur); n = 0
      }
      next
    }
    cur != "" { lines[++n] = $0 }
    END { flush() }
  ' "$log")
  if [[ -n "$out" ]]; then
    if ((any == 0)); then echo "what the failed tests printed:"; fi
    any=1
    echo "$out"
  fi
done
if ((any == 1)); then
  echo "the tests that failed:"
  for arg in "$@"; do
    log=${arg#*=}
    [[ -f "$log" ]] || continue
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
      grep -E '^[[:space:]]+[0-9]+ - ' | sed "s/^[[:space:]]*/  ${arg%%=*}: /" || true
  done
fi
