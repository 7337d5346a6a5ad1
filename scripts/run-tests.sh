#!/usr/bin/env bash
# Runs every test registered with ctest, then each fuzz target for a few seconds from its
# committed seeds (scripts/fuzz.sh --check), and prints one summary line.
set -uo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
log="$build_dir/ctest.log"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
fuzz_log="$build_dir/fuzz-check.log"
JOBS=$jobs "$(dirname "$0")/fuzz.sh" --check 4 > "$fuzz_log" 2>&1
fuzz_rc=$?
cat "$fuzz_log"
fuzz=$(tail -n 1 "$fuzz_log")
if [ "$rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ]; then
  echo "TEST SUMMARY: PASS - ${summary:-no tests ran}; ${fuzz#FUZZ CHECK: }"
else
  echo "TEST SUMMARY: FAIL - ${summary:-ctest failed}; ${fuzz#FUZZ CHECK: }"
fi
[ "$rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ]
