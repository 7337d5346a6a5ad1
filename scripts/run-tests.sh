#!/usr/bin/env bash
# Runs every test registered with ctest and prints one summary line.
set -uo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
log="$build_dir/ctest.log"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
if [ "$rc" -eq 0 ]; then
  echo "TEST SUMMARY: PASS - ${summary:-no tests ran}"
else
  echo "TEST SUMMARY: FAIL - ${summary:-ctest failed}"
fi
exit "$rc"
