#!/usr/bin/env bash
# Log records per second with 1, 8 and 64 threads (file, rotation on), next to dd appending
# blocks of the same size (about 110 bytes) with one write each: what every record costs at
# least, as the logger flushes each record. The logger's run and dd alternate over the rounds.
set -euo pipefail
build_dir=${BUILD_DIR:-build}
bench="$build_dir/bench/logger_bench"
[ -x "$bench" ] || { echo "logger_bench not built (Google Benchmark missing?)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$tmp"

count=300000
dd_side() {
  rm -f "$tmp/dd.out"
  round_rate dd "$1" $count dd if=/dev/zero of="$tmp/dd.out" bs=110 count=$count oflag=append conv=notrunc status=none
  rm -f "$tmp/dd.out"
}
logger_side() { BENCH_TMPDIR="$tmp" round_gbench "$1" "$bench" . --benchmark_min_time=0.5; }

for r in $(seq "$rounds"); do
  if project_first "$r"; then logger_side "$r"; dd_side "$r"; else dd_side "$r"; logger_side "$r"; fi
done
for threads in 1 8 64; do
  rounds_pair rate "BM_LogRecordsToRotatingFile/threads:$threads:items_per_s" dd \
    "logger, $threads threads vs dd 110-byte appends (one write each), records/s" records/s
done
rounds_report
