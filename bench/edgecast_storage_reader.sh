#!/usr/bin/env bash
# edgecast's storage reader asking a real chunkvault for the same POST "/data" answer
# (10 fragments of 200 KB) from 4 threads, next to wrk sending the same request over 4
# keep-alive connections, in the same run: alternating rounds, the median of the paired
# ratios (reader / wrk).
set -euo pipefail
build=${BUILD_DIR:-build}
vault="$build/chunkvault/chunkvault"
load="$build/bench/chunkvault_service_load"
reader="$build/bench/storage_reader_load"
for f in "$vault" "$load" "$reader"; do [ -x "$f" ] || { echo "missing $f (build with benchmarks)"; exit 1; }; done
command -v curl >/dev/null || { echo "missing curl (make deps)"; exit 1; }
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/wrk.sh"
. "$(cd "$(dirname "$0")" && pwd)/lib/services.sh"
bench_scratch "$build" storage-reader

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

. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$work"
reader_side() { round_value reader "$1" "$("$reader" "127.0.0.1:$http" "$body" 4 2 | sed -n 's/.*requests_per_s=\([0-9.]*\).*/\1/p')"; }
wrk_side() { round_value wrk "$1" "$("$wrk_bin" -t2 -c4 -d2s -s "$work/post.lua" "http://127.0.0.1:$http/data" | awk '/Requests\/sec:/ { print $2 }')"; }
echo "POST /data of $size bytes: 4 threads/connections, 2 s per side and round"
for r in $(seq "$rounds"); do
  if project_first "$r"; then reader_side "$r"; wrk_side "$r"; else wrk_side "$r"; reader_side "$r"; fi
done
rounds_pair rate reader wrk "/data requests/s, storage reader vs wrk sending the same request" requests/s
rounds_report
