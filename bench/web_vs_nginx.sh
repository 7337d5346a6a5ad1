#!/usr/bin/env bash
# The project's HTTP server next to nginx: both serve the same 2 MB file to wrk over
# 100 keep-alive connections on the loopback; prints requests per second and p99 latency
# of each and their ratio (project / nginx).
#
# nginx and wrk come from Debian packages: when they are not installed, the .deb files
# are fetched with `apt-get download` and unpacked under the build directory (nothing is
# installed system-wide and no service is started).
#
# Environment: BUILD_DIR (default build), WEB_BENCH_SECONDS (10), WEB_BENCH_CONNECTIONS
# (100), WEB_BENCH_THREADS (2: I/O threads of the project's server = nginx workers).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
seconds=${WEB_BENCH_SECONDS:-10}
connections=${WEB_BENCH_CONNECTIONS:-100}
threads=${WEB_BENCH_THREADS:-2}
server_bin="$build/bench/web_file_server"

if [ ! -x "$server_bin" ]; then
  echo "web_vs_nginx: $server_bin is missing (build first)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/lib/debian-tools.sh"
nginx_bin=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$root/bench/lib/wrk.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/segment.bin"; then return 0; fi
    sleep 0.1
  done
  echo "web_vs_nginx: nothing answers on port $1" >&2
  exit 1
}

mkdir -p "$work/html" "$work/nginx/logs"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$work/html/segment.bin"
# nginx workers run as an unprivileged user when started by root: let them read the file.
chmod 755 "$work" "$work/html"
chmod 644 "$work/html/segment.bin"

# The project's server.
our_port=$(free_port)
"$server_bin" "$work/html/segment.bin" "$our_port" "$threads" > "$work/ours.out" 2>&1 &
pids+=($!)

# nginx with the same file, as many workers as the project has I/O threads.
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" > /dev/null 2>&1 &
pids+=($!)

wait_port "$our_port"
wait_port "$nginx_port"

# Same bytes from both?
for port in "$our_port" "$nginx_port"; do
  cmp -s <(curl -s "http://127.0.0.1:$port/segment.bin") "$work/html/segment.bin" || {
    echo "web_vs_nginx: the server on port $port sent other bytes" >&2
    exit 1
  }
done

# run_wrk <port> -> "requests_per_second p99_ms"
run_wrk() { wrk_measure "http://127.0.0.1:$1/segment.bin" "$connections" "$seconds"; }

"$wrk_bin" -t2 -c"$connections" -d2s "http://127.0.0.1:$our_port/segment.bin" > /dev/null  # warm-up
"$wrk_bin" -t2 -c"$connections" -d2s "http://127.0.0.1:$nginx_port/segment.bin" > /dev/null
read -r ours_rps ours_p99 < <(run_wrk "$our_port")
read -r nginx_rps nginx_p99 < <(run_wrk "$nginx_port")

echo "2 MB body, $connections keep-alive connections, ${seconds}s, $threads server threads/workers"
printf '%-8s %12s %10s\n' "server" "requests/s" "p99 ms"
printf '%-8s %12s %10s\n' "vexa" "$ours_rps" "$ours_p99"
printf '%-8s %12s %10s\n' "nginx" "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_p99" -v d="$nginx_p99" \
  'BEGIN { printf "ratio vexa/nginx: requests/s %.2f, p99 %.2f\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
