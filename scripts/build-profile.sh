#!/usr/bin/env bash
# Prints the most expensive steps of a Ninja build and the total, from its .ninja_log.
# Usage: scripts/build-profile.sh [build folder (default build/test)] [steps to show (default 25)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/test}"
shown="${2:-25}"
log="$build/.ninja_log"
if [ ! -f "$log" ]; then
  echo "build-profile: no $log (build the folder with Ninja first)" >&2
  exit 1
fi

# The log keeps every build's entries; the newest line of an output wins. A command with
# several outputs (protoc) writes one line per output with the same times and hash.
awk -v shown="$shown" '
  /^#/ { next }
  { start[$4] = $1; end[$4] = $2; hash[$4] = $5 }
  END {
    for (output in start) {
      key = start[output] " " end[output] " " hash[output]
      if (key in steps) continue
      steps[key] = output
      seconds = (end[output] - start[output]) / 1000.0
      total += seconds
      count++
      if (start[output] < first || first == "") first = start[output]
      if (end[output] > last) last = end[output]
      if (output ~ /^tests\// || output ~ /tamzil_test/) tests += seconds
      if (output !~ /\.o$/) linking += seconds
      printf "%10.1f  %s\n", seconds, output | "sort -rn | head -n " shown
    }
    close("sort -rn | head -n " shown)
    printf "\n%d steps, %.0f s in all (%.0f s in the test programs and their support, %.0f s in steps that are not compilations), %.0f s from first start to last end\n", \
      count, total, tests, linking, (last - first) / 1000.0
  }
' "$log"
