#!/usr/bin/env bash
# Runs every benchmark driver under bench/. Each one measures the project next to a
# reference tool in the same run and prints the ratio.
set -uo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for b in "$root"/bench/*.sh; do
  echo "=== $(basename "$b")"
  BUILD_DIR="$root/$build_dir" "$b" || status=1
done
exit $status
