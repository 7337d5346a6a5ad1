#!/usr/bin/env bash
# The storage API's answers written straight as text next to the same documents built as a
# property tree and written by Boost's JSON writer, in the same run: five alternating
# rounds, the median of the paired ratios (reference time / project time: above 1 = faster).
set -euo pipefail
build=${BUILD_DIR:-build}
bin="$build/bench/storage_answers_bench"
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in 1 2 3 4 5; do
  for side in project reference; do
    if [ $side = project ]; then filter='^BM_[A-Za-z]+Answer(/|$)'; else filter='Tree(/|$)'; fi
    VEXA_SOURCE_DIR="$root" "$bin" --benchmark_filter="$filter" --benchmark_format=json \
      --benchmark_min_time=0.2 > "$out/$side-$round.json"
  done
done
python3 - "$out" <<'PY'
import json, glob, os, statistics, sys
out = sys.argv[1]
def load(side, r):
    data = json.load(open(os.path.join(out, f"{side}-{r}.json")))
    return {b["name"].replace("Tree", ""): 1e9 / b["items_per_second"] for b in data["benchmarks"]}
rounds = [(load("project", r), load("reference", r)) for r in range(1, 6)]
print(f"{'answer':26} {'ns/item':>9} {'tree ns/item':>13} {'median ratio':>13}")
for name in rounds[0][0]:
    ratios = [ref[name] / prj[name] for prj, ref in rounds]
    print(f"{name[3:]:26} {statistics.median(p[name] for p, _ in rounds):9.0f} "
          f"{statistics.median(r[name] for _, r in rounds):13.0f} {statistics.median(ratios):13.1f}")
PY
