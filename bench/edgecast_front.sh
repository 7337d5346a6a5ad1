#!/usr/bin/env bash
# edgecast's HTTP front next to nginx (both on the same cores, bench/lib/services.sh): wrk asks both for a player-shaped URL of no kind the
# worker serves (".txt") over 100 keep-alive connections on the loopback, and both answer 404
# with the 10-byte body "Not found\n" and write one access-log line per request (edgecast
# parses the URL, keeps the session id and hands the request to its Worker, which answers
# at once, without any storage query). The two alternate over the rounds; printed: the
# medians of requests per second and p99 and of their paired ratios.
#
# Environment: BUILD_DIR (default build), FRONT_BENCH_SECONDS (5), FRONT_BENCH_CONNECTIONS
# (100), BENCH_ROUNDS (5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
seconds=${FRONT_BENCH_SECONDS:-5}
connections=${FRONT_BENCH_CONNECTIONS:-100}
edgecast="$build/edgecast/edgecast"
[ -x "$edgecast" ] || { echo "edgecast_front: $edgecast is missing (build first)" >&2; exit 1; }

. "$root/bench/lib/services.sh"
bench_scratch "${TMPDIR:-/tmp}" edgecast-front

. "$root/bench/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$root/bench/lib/wrk.sh"
. "$root/bench/lib/static_nginx.sh"
. "$root/bench/lib/rounds.sh"
rounds_init "$work"

target="/cam1/index.txt?uuid=bench"

ours_port=$(bench_free_port)
mkdir -p "$work/edgecast"
cat > "$work/edgecast.json" <<JSON
{"http_port": $ours_port, "storages": ["127.0.0.1:1"], "admin_password": "bench", "log_folder": "$work/edgecast",
 "log_level": "info"}
JSON
taskset -c "$bench_server_cpus" "$edgecast" -c "$work/edgecast.json" > "$work/edgecast.out" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ours_port$target")" = 404 ] && break
  sleep 0.1
done

nginx_port=$(bench_free_port)
static_nginx_like_edgecast
static_nginx_server="access_log $work/nginx/access.log; location / { return 404 \"Not found\\n\"; }" \
  start_static_nginx "$nginx_port" "$work" "$target" "keepalive_requests 1000000;"

for port in "$ours_port" "$nginx_port"; do
  [ "$(curl -s "http://127.0.0.1:$port$target")" = "Not found" ] || {
    echo "edgecast_front: the server on port $port answered another body" >&2
    exit 1
  }
done

wrk_alternate edgecast "http://127.0.0.1:$ours_port$target" nginx "http://127.0.0.1:$nginx_port$target" \
  "$connections" "$seconds"

echo "404 player answer with access log, $connections keep-alive connections, ${seconds}s per side and round"
rounds_pair rate edgecast:rps nginx:rps "requests/s, edgecast front vs nginx return 404 with access log" requests/s
rounds_pair time edgecast:p99 nginx:p99 "p99 latency, edgecast front vs nginx (ratio above 1: edgecast lower)" ms
rounds_report
