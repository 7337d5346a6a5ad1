#!/usr/bin/env bash
# chunkvault file data model:
#   appends: MB/s for 1 KB, 100 KB and 2 MB fragments (with and without their index record)
#            next to dd writing the same bytes in the same block size to the same directory;
#            both end with fdatasync, so the figures are disk figures, not page-cache ones.
#   index loads: reading a track's index file and cutting it into entries next to reading
#            the same file into memory the same way in the same process (the parse's cost
#            on top of the read).
# The project's runs, the in-process reference and dd alternate over the rounds.
set -euo pipefail
build=${BUILD_DIR:-build}
bin="$build/bench/chunkvault_storage_bench"
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
work=$(mktemp -d "$build/chunkvault-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$work"

# The block sizes and counts of the project's append runs (registered with fixed iterations).
specs=(1024:65536 102400:2048 2097152:128)
# dd with the same block size and count; conv=notrunc with oflag=append mirrors O_APPEND, and
# it waits for the data to reach the disk at the end (fdatasync) as the project's run does.
dd_side() {
  local spec size count
  for spec in "${specs[@]}"; do
    size=${spec%%:*}; count=${spec##*:}
    rm -f "$work/dd.out"
    round_rate "dd/$size" "$1" $((size * count)) \
      dd if=/dev/zero of="$work/dd.out" bs="$size" count="$count" oflag=append conv=notrunc,fdatasync status=none
    rm -f "$work/dd.out"
  done
}
project_side() { VEXA_BENCH_DIR="$work" round_gbench "$1" "$bin" '^BM_(AppendFragment|IndexLoad)/'; }
reference_side() { dd_side "$1"; VEXA_BENCH_DIR="$work" round_gbench "$1" "$bin" '^BM_IndexReadReference/'; }

for r in $(seq "$rounds"); do
  if project_first "$r"; then project_side "$r"; reference_side "$r"; else reference_side "$r"; project_side "$r"; fi
done

for spec in "${specs[@]}"; do
  size=${spec%%:*}
  rounds_pair rate "BM_AppendFragment/$size/0:bytes_per_s" "dd/$size" "append $size B fragments vs dd bs=$size, MB/s" MB/s 1e-6
  rounds_pair rate "BM_AppendFragment/$size/1:bytes_per_s" "dd/$size" \
    "append $size B fragments + index record vs dd bs=$size (no index), MB/s" MB/s 1e-6
done
for records in 1000 100000; do
  rounds_pair rate "BM_IndexLoad/$records:bytes_per_s" "BM_IndexReadReference/$records:bytes_per_s" \
    "index load, $records records vs in-process read of the same file, MB/s" MB/s 1e-6
done
rounds_report
