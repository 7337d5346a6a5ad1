#!/usr/bin/env bash
# edgecast's HTTP front next to nginx: wrk asks both for a player URL over 100 keep-alive
# connections on the loopback, and both answer 404 with the 10-byte body "Not found\n" and
# write one access-log line per request (edgecast parses the URL, keeps the session id and
# hands the request to its Worker, which answers at once). Five rounds alternate the two;
# printed: requests per second and p99 of each round, and the median of the paired ratios.
#
# Environment: BUILD_DIR (default build), FRONT_BENCH_SECONDS (5), FRONT_BENCH_CONNECTIONS
# (100), FRONT_BENCH_ROUNDS (5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
seconds=${FRONT_BENCH_SECONDS:-5}
connections=${FRONT_BENCH_CONNECTIONS:-100}
rounds=${FRONT_BENCH_ROUNDS:-5}
edgecast="$build/edgecast/edgecast"
[ -x "$edgecast" ] || { echo "edgecast_front: $edgecast is missing (build first)" >&2; exit 1; }

. "$root/bench/lib/debian-tools.sh"
. "$root/bench/lib/timing.sh"
nginx_bin=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$root/bench/lib/wrk.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
target="/cam1/index.m3u8?uuid=bench"
wait_port() {
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1$target")" = 404 ] && return 0
    sleep 0.1
  done
  echo "edgecast_front: nothing answers on port $1" >&2
  exit 1
}

ours_port=$(free_port)
mkdir -p "$work/edgecast" "$work/nginx/logs"
cat > "$work/edgecast.json" <<JSON
{"http_port": $ours_port, "storages": ["127.0.0.1:1"], "admin_password": "bench", "log_folder": "$work/edgecast"}
JSON
"$edgecast" -c "$work/edgecast.json" > "$work/edgecast.out" 2>&1 &
pids+=($!)

nginx_port=$(free_port)
chmod 755 "$work"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 404 "Not found\n"; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" > /dev/null 2>&1 &
pids+=($!)

wait_port "$ours_port"
wait_port "$nginx_port"
for port in "$ours_port" "$nginx_port"; do
  [ "$(curl -s "http://127.0.0.1:$port$target")" = "Not found" ] || {
    echo "edgecast_front: the server on port $port answered another body" >&2
    exit 1
  }
done

# run_wrk <port> -> "requests_per_second p99_ms"
run_wrk() { wrk_measure "http://127.0.0.1:$1$target" "$connections" "$seconds"; }

"$wrk_bin" -t2 -c"$connections" -d1s "http://127.0.0.1:$ours_port$target" > /dev/null  # warm-up
"$wrk_bin" -t2 -c"$connections" -d1s "http://127.0.0.1:$nginx_port$target" > /dev/null

echo "404 player answer with access log, $connections keep-alive connections, ${seconds}s per run"
printf '%-6s %14s %10s %14s %10s %8s\n' round "edgecast r/s" "p99 ms" "nginx r/s" "p99 ms" ratio
: > "$work/ratios"
for round in $(seq 1 "$rounds"); do
  read -r ours_rps ours_p99 < <(run_wrk "$ours_port")
  read -r nginx_rps nginx_p99 < <(run_wrk "$nginx_port")
  ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  echo "$ratio" >> "$work/ratios"
  printf '%-6s %14s %10s %14s %10s %8s\n' "$round" "$ours_rps" "$ours_p99" "$nginx_rps" "$nginx_p99" "$ratio"
done
echo "median ratio edgecast/nginx (requests/s): $(median < "$work/ratios")"
