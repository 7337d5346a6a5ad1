#!/usr/bin/env bash
# edgecast's storage reader asking a real chunkvault for the same POST "/data" answer
# (10 fragments of 200 KB) from 4 threads, next to wrk sending the same request over 4
# keep-alive connections, in the same run: five alternating rounds, the median of the
# paired ratios (reader / wrk).
set -euo pipefail
build=${BUILD_DIR:-build}
vault="$build/chunkvault/chunkvault"
load="$build/bench/chunkvault_service_load"
reader="$build/bench/storage_reader_load"
for f in "$vault" "$load" "$reader"; do [ -x "$f" ] || { echo "missing $f (build with benchmarks)"; exit 1; }; done
command -v curl >/dev/null || { echo "missing curl (make deps)"; exit 1; }
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/wrk.sh"
work=$(cd "$(mktemp -d "$build/storage-reader-XXXXXX")" && pwd)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

. "$(cd "$(dirname "$0")" && pwd)/lib/memory_vault.sh"
start_memory_vault

t0=$(( ($(date +%s) - 3600) * 10000 ))
"$load" push "$tcp" $((http + 1)) 1 10 $((200 * 1024)) "$t0" > /dev/null
body="{\"resource_id\":\"bench0\",\"track_id\":\"0\",\"time\":\"$t0\",\"has_init\":\"0\",\"duration\":\"100000\"}"
size=$(curl -sf -X POST --data-binary "$body" "http://127.0.0.1:$http/data" | wc -c)
[ "$size" = $((10 * 200 * 1024)) ] || { echo "/data answered $size bytes"; exit 1; }
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
LUA

echo "POST /data of $size bytes: 4 threads/connections, 2 s per side, 5 rounds"
results=()
for round in 1 2 3 4 5; do
  ours=$("$reader" "127.0.0.1:$http" "$body" 4 2 | grep requests_per_s)
  theirs=$("$wrk_bin" -t2 -c4 -d2s -s "$work/post.lua" "http://127.0.0.1:$http/data" | awk '/Requests\/sec:/ { print $2 }')
  results+=("$(echo "$ours" | sed 's/.*requests_per_s=\([0-9.]*\).*/\1/') $theirs")
done
python3 - "${results[@]}" <<'PY'
import statistics, sys
pairs = [tuple(float(x) for x in a.split()) for a in sys.argv[1:]]
print(f"{'measure':34} {'reader':>9} {'wrk':>9} {'median ratio':>13}")
print(f"{'/data requests/s':34} {statistics.median(r for r, _ in pairs):9.0f} "
      f"{statistics.median(w for _, w in pairs):9.0f} {statistics.median(r / w for r, w in pairs):13.2f}")
PY
