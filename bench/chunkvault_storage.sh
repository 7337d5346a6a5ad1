#!/usr/bin/env bash
# chunkvault file data model: appends per second and MB/s for 1 KB, 100 KB and 2 MB fragments
# next to dd writing the same bytes in the same block size to the same directory (both ending
# with fdatasync, so the figures are disk figures, not page-cache ones), and index
# loads (records per second) next to cat reading the same index file.
set -euo pipefail
build=${BUILD_DIR:-build}
bin="$build/bench/chunkvault_storage_bench"
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
work=$(mktemp -d "$build/chunkvault-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

json="$work/result.json"
VEXA_BENCH_DIR="$work" "$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null

# dd with the same block size and count; conv=notrunc with oflag=append mirrors O_APPEND, and
# both sides wait for the data to reach the disk at the end (fdatasync).
ddrate() {  # bs count -> nanoseconds
  local f="$work/dd.out" start end
  rm -f "$f"
  start=$(date +%s%N)
  dd if=/dev/zero of="$f" bs="$1" count="$2" oflag=append conv=notrunc,fdatasync status=none
  end=$(date +%s%N)
  rm -f "$f"
  echo "$(( end - start ))"
}
declare -A ddns
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
for spec in 1024:65536 102400:2048 2097152:128; do
  ddns[$spec]=$(median3 "$(ddrate "${spec%%:*}" "${spec##*:}")" "$(ddrate "${spec%%:*}" "${spec##*:}")" \
    "$(ddrate "${spec%%:*}" "${spec##*:}")")
done

# cat of an index file as large as the 100000-record load.
head -c $((100000 * 70)) /dev/zero > "$work/idx"
catrun() { local start end; start=$(date +%s%N); cat "$work/idx" > /dev/null; end=$(date +%s%N); echo $(( end - start )); }
catns=$(median3 "$(catrun)" "$(catrun)" "$(catrun)")

python3 - "$json" "${ddns[1024:65536]}" "${ddns[102400:2048]}" "${ddns[2097152:128]}" "$catns" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
dd = {1024: int(sys.argv[2]), 102400: int(sys.argv[3]), 2097152: int(sys.argv[4])}
counts = {1024: 65536, 102400: 2048, 2097152: 128}
cat_ns = int(sys.argv[5])
print("medians of 3 runs")
print(f"{'benchmark':34} {'appends/s':>12} {'MB/s':>9} {'dd MB/s':>9} {'ratio':>6}")
medians = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]
for b in medians:
    name = b["name"]
    if name.startswith("BM_AppendFragment"):
        size, index = (int(x) for x in name.split("/")[1:3])
        mbs = b["bytes_per_second"] / 1e6
        dd_mbs = size * counts[size] / (dd[size] / 1e9) / 1e6
        label = f"append {size} B" + (" + index" if index else "")
        print(f"{label:34} {b['appends_per_s']:12.0f} {mbs:9.1f} {dd_mbs:9.1f} {mbs / dd_mbs:6.2f}")
for b in medians:
    if b["name"].startswith("BM_IndexLoad"):
        records = int(b["name"].split("/")[1])
        mbs = b["bytes_per_second"] / 1e6
        cat_mbs = 100000 * 70 / (cat_ns / 1e9) / 1e6
        print(f"{'index load ' + str(records) + ' records':34} {b['records_per_s']:12.0f} records/s "
              f"{mbs:9.1f} MB/s (cat {cat_mbs:.1f} MB/s, ratio {mbs / cat_mbs:.2f})")
PY
