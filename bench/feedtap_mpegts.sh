#!/usr/bin/env bash
# Ingest MPEG-TS processing throughput (reader, PSI, PCR, segmenting) on one core over
# the fixture repeated to 1 GB, next to cat of the same file to /dev/null.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bench/feedtap_mpegts_bench
size_mb=${FEEDTAP_BENCH_MB:-1024}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi

"$bin" make "$root/tests/fixtures/h264_aac.ts" "$tmp/big.ts" "$size_mb"
bytes=$(stat -c %s "$tmp/big.ts")
cat "$tmp/big.ts" >/dev/null  # both runs read from the page cache

t0=$(date +%s.%N)
"${pin[@]}" cat "$tmp/big.ts" >/dev/null
t1=$(date +%s.%N)
cat_mbs=$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b / (z - a) / 1e6 }')

feedtap_mbs=$("${pin[@]}" "$bin" run "$tmp/big.ts" 10 2>"$tmp/run.log" | tail -1)
grep -h "segments:" "$tmp/run.log" || true

awk -v f="$feedtap_mbs" -v c="$cat_mbs" -v b="$bytes" 'BEGIN {
  printf "feedtap MPEG-TS processing: %.1f MB/s (%.2f Gbit/s) on one core over %d bytes\n", f, f * 8 / 1000, b
  printf "cat to /dev/null:           %.1f MB/s\n", c
  printf "ratio feedtap/cat:          %.3f\n", f / c
  printf "goal >= 1 Gbit/s per core:  %s\n", (f * 8 / 1000 >= 1.0) ? "met" : "NOT met"
}'
