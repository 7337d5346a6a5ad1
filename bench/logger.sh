#!/usr/bin/env bash
# Log records per second with 1, 8 and 64 threads (file, rotation on), next to dd
# appending blocks of the same size with one write each (what every record costs at
# least: the logger flushes each record).
set -euo pipefail
build_dir=${BUILD_DIR:-build}
bench="$build_dir/bench/logger_bench"
if [ ! -x "$bench" ]; then
  echo "logger_bench not built (Google Benchmark missing?)"
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

BENCH_TMPDIR="$tmp" "$bench" --benchmark_out="$tmp/logger.json" --benchmark_out_format=json >/dev/null

# A record of that benchmark is about 110 bytes.
count=300000
start=$(date +%s.%N)
dd if=/dev/zero of="$tmp/dd.out" bs=110 count=$count oflag=append conv=notrunc status=none
end=$(date +%s.%N)

python3 - "$tmp/logger.json" "$count" "$start" "$end" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
count, start, end = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
dd_rate = count / (end - start)
print(f"reference dd (110-byte appends, one write each): {dd_rate:,.0f} writes/s")
for b in report["benchmarks"]:
    threads = b.get("threads", 1)
    rate = b["items_per_second"]
    print(f"logger, {threads:2d} threads: {rate:,.0f} records/s  ratio to dd {rate / dd_rate:.2f}")
PY
