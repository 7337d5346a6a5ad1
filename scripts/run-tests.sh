#!/usr/bin/env bash
# Runs every test registered with ctest, then each fuzz target for a few seconds from its
# committed seeds (scripts/fuzz.sh --check), and prints one summary line. In a sanitizer
# build the programs the tests start keep their reports in <build>/sanitizer-reports/ (each
# fails the test that started the program, which shows it); the directory starts empty.
set -uo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
log="$build_dir/ctest.log"
reports="$build_dir/sanitizer-reports"
rm -rf "$reports"
# The storage tests file their fragments under the temporary directory. Their chunkvaults delete
# nothing for the disk's fill ("fill_percent" 100), but a disk that fills up fails them for want
# of space, not for a fault.
tmp_fill=$(df --output=pcent "${TMPDIR:-/tmp}" 2>/dev/null | tail -n 1 | tr -dc '0-9')
if [ -n "$tmp_fill" ] && [ "$tmp_fill" -ge 95 ]; then
  echo "WARNING: ${TMPDIR:-/tmp} is on a file system ${tmp_fill} % full; storage tests fail when it fills up."
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
fuzz_log="$build_dir/fuzz-check.log"
JOBS=$jobs "$(dirname "$0")/fuzz.sh" --check 4 > "$fuzz_log" 2>&1
fuzz_rc=$?
cat "$fuzz_log"
fuzz=$(tail -n 1 "$fuzz_log")
# A failing run ends with the lines that say why, so that the tail of a CI log names the cause:
# each failed assertion with the few lines after it, and each failed player case.
if [ "$rc" -ne 0 ]; then
  echo "FAILURES:"
  grep -E -A3 ': Failure$' "$log" | grep -v -- '^--$' | cut -c1-300 | head -n 40
  grep -E '^(FAIL |\[  FAILED  \] [A-Za-z])' "$log" | cut -c1-600 | awk '!seen[$0]++' | head -n 30
  if grep -q 'has capacity overflow' "$log"; then
    echo "A chunkvault found its disk over its fill limit and deleted stored content (${TMPDIR:-/tmp}: $(df --output=pcent "${TMPDIR:-/tmp}" | tail -n 1 | tr -d ' ') full now)."
  fi
fi
if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo "SANITIZER REPORTS of the programs the tests started, in $reports:"
  ls "$reports" | head -n 30
fi
if [ "$rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ]; then
  echo "TEST SUMMARY: PASS - ${summary:-no tests ran}; ${fuzz#FUZZ CHECK: }"
else
  echo "TEST SUMMARY: FAIL - ${summary:-ctest failed}; ${fuzz#FUZZ CHECK: }"
fi
[ "$rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ]
