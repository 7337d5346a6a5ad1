#!/usr/bin/env bash
# chunkvault's "/list" with 1000 listed resources, requests per second over keep-alive
# connections, next to nginx serving the same answer bytes as a static file, in the same
# run: alternating rounds, the median of the paired ratios (chunkvault / nginx).
# VAULT=<path> measures another chunkvault binary with the same driver.
set -euo pipefail
build=${BUILD_DIR:-build}
vault=${VAULT:-$build/chunkvault/chunkvault}
load="$build/bench/chunkvault_service_load"
for f in "$vault" "$load"; do [ -x "$f" ] || { echo "missing $f (build with benchmarks)"; exit 1; }; done
command -v curl >/dev/null || { echo "missing curl (make deps)"; exit 1; }
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$(cd "$(dirname "$0")" && pwd)/lib/services.sh"
bench_scratch "$build" chunkvault-list

. "$(cd "$(dirname "$0")" && pwd)/lib/memory_vault.sh"
start_memory_vault
nginxport=$(bench_free_port)
mkdir -p "$work/www" "$work/nginx"

resources=1000
# Returns when every fragment was announced on the notification port.
for first in $(seq 0 100 $((resources - 1))); do
  "$load" push "$tcp" $((http + 1)) 100 1 100 "$(( ($(date +%s) - 3600) * 10000 ))" $first > "$work/push.out" ||
    { cat "$work/push.out"; exit 1; }
done
listed=0
for _ in $(seq 200); do
  curl -sf -o "$work/www/list" "http://127.0.0.1:$http/list"
  listed=$(grep -c '"bench' "$work/www/list" || true)
  [ "$listed" = "$resources" ] && break
  sleep 0.1
done
[ "$listed" = "$resources" ] || { echo "/list shows $listed of $resources resources"; exit 1; }
. "$(cd "$(dirname "$0")" && pwd)/lib/static_nginx.sh"
start_static_nginx "$nginxport" "$work/www" /list

clients=4; requests=${REQUESTS:-2000}
. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$work"
rps() { sed -n 's/.*requests_per_s=\([0-9.]*\).*/\1/p'; }
echo "/list of $resources resources ($(stat -c %s "$work/www/list") bytes): $clients clients x $requests requests"
for r in $(seq "$rounds"); do
  for side in $(project_first "$r" && echo chunkvault nginx || echo nginx chunkvault); do
    port=$http; [ "$side" = nginx ] && port=$nginxport
    round_value "$side" "$r" "$("$load" http "$port" GET /list "" $clients $requests | rps)"
  done
done
rounds_pair rate chunkvault nginx "/list requests/s, chunkvault vs nginx serving the same answer as a static file" requests/s
rounds_report
