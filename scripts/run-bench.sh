#!/usr/bin/env bash
# Runs every benchmark driver under bench/. Each one measures the project next to a
# reference doing the same work in the same run: the two alternate over at least 5 rounds
# (BENCH_ROUNDS) and every measure prints the median and spread of its paired ratios.
# Ends with the drivers that failed, if any.
set -uo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
failed=()
shopt -s nullglob
for b in "$root"/bench/*.sh; do
  echo "=== $(basename "$b")"
  BUILD_DIR="$root/$build_dir" "$b" || failed+=("$(basename "$b")")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
