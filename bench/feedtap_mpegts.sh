#!/usr/bin/env bash
# Ingest MPEG-TS processing throughput (reader, PSI, PCR, segmenting) on one core over the
# fixture repeated to 1 GB (FEEDTAP_BENCH_MB), next to cat of the same file to /dev/null on
# the same core: both read from the page cache; the ingest does its processing on top.
# The two alternate over the rounds. Goal: at least 1 Gbit/s per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bench/feedtap_mpegts_bench
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
size_mb=${FEEDTAP_BENCH_MB:-1024}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$root/bench/lib/rounds.sh"
rounds_init "$tmp"
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi

"$bin" make "$root/tests/fixtures/h264_aac.ts" "$tmp/big.ts" "$size_mb"
bytes=$(stat -c %s "$tmp/big.ts")
cat "$tmp/big.ts" >/dev/null  # both sides read from the page cache

cat_side() { round_rate cat "$1" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "${pin[@]}" cat "$tmp/big.ts"; }
feedtap_side() { round_value feedtap "$1" "$("${pin[@]}" "$bin" run "$tmp/big.ts" 10 2>"$tmp/run.log" | tail -1)"; }

for r in $(seq "$rounds"); do
  if project_first "$r"; then feedtap_side "$r"; cat_side "$r"; else cat_side "$r"; feedtap_side "$r"; fi
done
grep -h "segments:" "$tmp/run.log" || true
echo "$bytes bytes per run, one core${pin[*]:+ (${pin[*]})}"
rounds_pair rate feedtap cat "MPEG-TS processing vs cat to /dev/null, MB/s" MB/s
rounds_report
awk -v f="$(rounds_median feedtap)" \
  'BEGIN { printf "goal >= 1 Gbit/s per core: %s (median %.2f Gbit/s)\n", (f * 8 / 1000 >= 1.0) ? "met" : "NOT met", f * 8 / 1000 }'
