#!/usr/bin/env bash
# The storage API's answers written straight as text next to the same documents built as a
# property tree and written by Boost's JSON writer, in the same run: alternating
# rounds, the median of the paired ratios (above 1: the text is faster).
set -euo pipefail
build=${BUILD_DIR:-build}
bin="$build/bench/storage_answers_bench"
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
. "$root/bench/lib/rounds.sh"
rounds_init "$out"
project_side() { VEXA_SOURCE_DIR="$root" round_gbench "$1" "$bin" '^BM_[A-Za-z]+Answer(/|$)' --benchmark_min_time=0.2; }
reference_side() { VEXA_SOURCE_DIR="$root" round_gbench "$1" "$bin" 'Tree(/|$)' --benchmark_min_time=0.2; }
for r in $(seq "$rounds"); do
  if project_first "$r"; then project_side "$r"; reference_side "$r"; else reference_side "$r"; project_side "$r"; fi
done
for pair in TimeAnswer/3:TimeAnswerTree/3 TimeAnswer/100:TimeAnswerTree/100 MediaInfoAnswer:MediaInfoAnswerTree \
            ListAnswer/1000:ListAnswerTree/1000; do
  rounds_pair rate "BM_${pair%%:*}:items_per_s" "BM_${pair#*:}:items_per_s" \
    "${pair%%:*}: written as text vs property tree + JSON writer, items/s" items/s
done
rounds_report
