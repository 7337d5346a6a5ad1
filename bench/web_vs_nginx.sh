#!/usr/bin/env bash
# The project's HTTP server next to nginx: both serve the same 2 MB file to wrk over 100
# keep-alive connections on the loopback, with as many I/O threads as nginx has workers. The
# two alternate over the rounds; per round the ratio of requests per second and of p99
# latency, and their medians.
#
# nginx and wrk come from Debian packages: when they are not installed, the .deb files
# are fetched with `apt-get download` and unpacked under the build directory (nothing is
# installed system-wide and no service is started).
#
# Environment: BUILD_DIR (default build), WEB_BENCH_SECONDS (5 per side and round),
# WEB_BENCH_CONNECTIONS (100), WEB_BENCH_THREADS (2: I/O threads of the project's server =
# nginx workers), BENCH_ROUNDS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
seconds=${WEB_BENCH_SECONDS:-5}
connections=${WEB_BENCH_CONNECTIONS:-100}
threads=${WEB_BENCH_THREADS:-2}
server_bin="$build/bench/web_file_server"
[ -x "$server_bin" ] || { echo "web_vs_nginx: $server_bin is missing (build first)" >&2; exit 1; }

. "$root/bench/lib/services.sh"
bench_scratch "${TMPDIR:-/tmp}" web-vs-nginx

. "$root/bench/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$root/bench/lib/wrk.sh"
. "$root/bench/lib/static_nginx.sh"
. "$root/bench/lib/rounds.sh"
rounds_init "$work"


mkdir -p "$work/html"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$work/html/segment.bin"

# The project's server.
our_port=$(bench_free_port)
"$server_bin" "$work/html/segment.bin" "$our_port" "$threads" > "$work/ours.out" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$our_port/segment.bin" && break; sleep 0.1; done

# nginx with the same file, as many workers as the project has I/O threads.
nginx_port=$(bench_free_port)
static_nginx_workers=$threads start_static_nginx "$nginx_port" "$work/html" /segment.bin \
  "sendfile on; tcp_nopush on; keepalive_requests 1000000; default_type application/octet-stream;"

# Same bytes from both?
for port in "$our_port" "$nginx_port"; do
  cmp -s <(curl -s "http://127.0.0.1:$port/segment.bin") "$work/html/segment.bin" || {
    echo "web_vs_nginx: the server on port $port sent other bytes" >&2
    exit 1
  }
done

wrk_alternate vexa "http://127.0.0.1:$our_port/segment.bin" nginx "http://127.0.0.1:$nginx_port/segment.bin" \
  "$connections" "$seconds" 2

echo "2 MB body, $connections keep-alive connections, ${seconds}s per side and round, $threads server threads/workers"
rounds_pair rate vexa:rps nginx:rps "requests/s, project server vs nginx (sendfile)" requests/s
rounds_pair time vexa:p99 nginx:p99 "p99 latency, project server vs nginx (ratio above 1: project lower)" ms
rounds_report
