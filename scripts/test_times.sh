#!/usr/bin/env bash
# Prints the ten slowest tests of the last ctest run in a build folder and
# the sum of all their times, from CTest's own log.
# Usage: scripts/test_times.sh <build folder> [count]
set -euo pipefail

log="${1:?usage: test_times.sh <build folder> [count]}/Testing/Temporary/LastTest.log"
count="${2:-10}"
if [ ! -f "$log" ]; then
  echo "test times: no $log" >&2
  exit 1
fi

# Each test's block names it ("N/M Test: <name>") before its "Test time =" line.
awk -v count="$count" '
  / Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
  /^Test time = / { times[name] = $4; total += $4; n += 1 }
  END {
    printf "test times: %d tests, %.1f s in all; the %d slowest:\n", n, total, count
    shown = 0
    while (shown < count && length(times) > 0) {
      best = ""
      for (t in times) if (best == "" || times[t] + 0 > times[best] + 0) best = t
      printf "  %8.1f s  %s\n", times[best], best
      delete times[best]
      shown += 1
    }
  }' "$log"
