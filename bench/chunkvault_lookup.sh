#!/usr/bin/env bash
# chunkvault "/time" lookups against archives of 10^3, 10^4 and 10^5 entries per track, next
# to a bare std::map search of the same size in the same run. Prints the time per lookup, its
# growth from 10^3 entries (a logarithmic cost grows by about 1.3x and 1.7x, a linear one by
# 10x and 100x) and the ratio to the reference.
set -euo pipefail
build=${BUILD_DIR:-build}
bin="$build/bench/chunkvault_lookup_bench"
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null

python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
runs = {}
for b in data["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name, n = b["name"].split("/")[:2]
    runs.setdefault(name, {})[int(n)] = b["cpu_time"]  # ns
ref = runs.get("BM_MapReference", {})
print(f"{'lookup':22} {'entries':>8} {'ns/lookup':>10} {'growth':>7} {'map ns':>8} {'ratio':>7}")
for name in ("BM_TimeLookup", "BM_EntriesLookup", "BM_LiveGroupsLookup", "BM_MapReference"):
    base = runs[name][min(runs[name])]
    for n in sorted(runs[name]):
        t = runs[name][n]
        r = ref.get(n, 0)
        print(f"{name[3:]:22} {n:8d} {t:10.0f} {t / base:7.2f} {r:8.0f} {t / r if r else 0:7.1f}")
PY
