#!/usr/bin/env bash
# chunkvault's "/time" next to nginx serving the same answer bytes as static files, in the
# same run (paired rounds, project and reference alternating, the median of the ratios):
#   window:  the answer for a 6 s window (6 entries) of a 100,000-entry archive: requests
#            per second and p99 of wrk with $connections keep-alive connections (POST for
#            chunkvault, GET for nginx);
#   archive: the answer listing all 100,000 entries of that track (about 21 MB): time per
#            answer of curl fetching it again and again.
# The storage holds what a restarted server holds: the archive was pushed (1 s fragments of
# 188 bytes into a file data model), the server restarted, so every stored item starts with
# its index on disk; one lookup of the whole archive loads its indexes, while a second
# resource ("idle0") keeps its index on disk.
# Both sides run on the same cores ($bench_server_cpus, one nginx worker per core), both log
# one line per request (chunkvault's profiler log, nginx's access log) and their own log at
# its usual level (chunkvault "log_level" info); the load tool runs on the other cores.
# The load average is printed with every round.
#
# VAULT_BEFORE=<another chunkvault binary> runs that build too, in the same rounds.
# TIME_BENCH_CONNECTIONS (64), TIME_BENCH_SECONDS (window seconds per run, 5),
# TIME_BENCH_ARCHIVE_REQUESTS (archive answers per run, 5), BENCH_ROUNDS (5).
set -euo pipefail
build=${BUILD_DIR:-build}
vault="$build/chunkvault/chunkvault"
load="$build/bench/chunkvault_service_load"
for f in "$vault" "$load" ${VAULT_BEFORE:+"$VAULT_BEFORE"}; do
  [ -x "$f" ] || { echo "missing $f (build with benchmarks)"; exit 1; }
done
command -v curl >/dev/null || { echo "missing curl (make deps)"; exit 1; }
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$(cd "$(dirname "$0")" && pwd)/lib/services.sh"
bench_scratch "$build" chunkvault-time

entries=100000
connections=${TIME_BENCH_CONNECTIONS:-64}
seconds=${TIME_BENCH_SECONDS:-5}
archive_requests=${TIME_BENCH_ARCHIVE_REQUESTS:-5}
t0=$(( ($(date +%s) - 2 * entries) * 10000 ))
window_time=$(( t0 + entries / 2 * 10000 ))
window_body="{\"resource_id\":\"bench0\",\"track_id\":\"0\",\"time\":\"$window_time\",\"duration\":\"60000\"}"
archive_body="{\"resource_id\":\"bench0\",\"track_id\":\"0\",\"time\":\"$t0\",\"duration\":\"$(( entries * 10000 ))\"}"

# run_vault <name> <binary>: starts the build on the server cores with the configuration and
# store of <name>; sets <name>_pid.
run_vault() {
  bench_serve "$work/$1/vault.out" "$2" -c "$work/$1/chunkvault.json"
  printf -v "${1}_pid" '%s' "$bench_pid"
  local http_var="${1}_http"
  bench_wait_ping "${!http_var}" "chunkvault ($1, see $work/$1)"
}

# start_vault <name> <binary>: pushes the archive, restarts the server and loads the
# archive's indexes with one lookup. Sets <name>_http.
start_vault() {
  local name=$1 bin=$2 http tcp pid_var
  http=$(bench_free_port_pair)
  tcp=$(bench_free_port)
  printf -v "${name}_http" '%s' "$http"
  mkdir -p "$work/$name/store"
  cat > "$work/$name/chunkvault.json" <<JSON
{"http_port": $http, "tcp_port": $tcp, "admin_password": "bench", "log_folder": "$work/$name",
 "log_rotation_size": 1073741824, "log_level": "info", "profiler": true,
 "data_models": [{"id": "disk", "type": "file", "path": "$work/$name/store"}],
 "resources": [{"id": "default", "depth": 864000, "file_limit": 600, "live_fragments": 20}]}
JSON
  run_vault "$name" "$bin"
  taskset -c "$bench_load_cpus" "$load" push "$tcp" $((http + 1)) 1 $entries 188 "$t0" 0 bench > "$work/$name/push.out" ||
    { cat "$work/$name/push.out"; return 1; }
  taskset -c "$bench_load_cpus" "$load" push "$tcp" $((http + 1)) 1 100 188 "$t0" 0 idle > "$work/$name/push.out" ||
    { cat "$work/$name/push.out"; return 1; }
  pid_var="${name}_pid"
  kill "${!pid_var}"
  wait "${!pid_var}" || true
  run_vault "$name" "$bin"
  curl -sf -o "$work/$name/archive.json" -X POST --data-binary "$archive_body" "http://127.0.0.1:$http/time"
}

names=(after)
if [ -n "${VAULT_BEFORE:-}" ]; then names=(before after); start_vault before "$VAULT_BEFORE"; fi
start_vault after "$vault"

mkdir -p "$work/www"
curl -sf -o "$work/www/window.json" -X POST --data-binary "$window_body" "http://127.0.0.1:$after_http/time"
cp "$work/after/archive.json" "$work/www/archive.json"
[ "$(grep -o '"syncTime"' "$work/www/window.json" | wc -l)" = 6 ] || { echo "the window answer does not hold 6 entries"; exit 1; }
[ "$(grep -o '"syncTime"' "$work/www/archive.json" | wc -l)" = $entries ] ||
  { echo "the archive answer does not hold $entries entries"; exit 1; }
for n in "${names[@]}"; do
  http_var="${n}_http"
  cmp -s "$work/www/archive.json" "$work/$n/archive.json" || { echo "the $n build answers other archive bytes"; exit 1; }
  cmp -s "$work/www/window.json" <(curl -s -X POST --data-binary "$window_body" "http://127.0.0.1:${!http_var}/time") ||
    { echo "the $n build answers other window bytes"; exit 1; }
done

nginxport=$(bench_free_port)
. "$(cd "$(dirname "$0")" && pwd)/lib/static_nginx.sh"
static_nginx_like_edgecast
start_static_nginx "$nginxport" "$work/www" /window.json "sendfile on;" "keepalive_requests 1000000;"
cmp -s "$work/www/archive.json" <(curl -s "http://127.0.0.1:$nginxport/archive.json") || { echo "nginx answered other bytes"; exit 1; }

. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$work"
. "$(cd "$(dirname "$0")" && pwd)/lib/wrk.sh"
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\n' "$window_body" > "$work/post.lua"
: > "$work/get.lua"

# window_run <series> <url> <script>: one wrk run, recorded as <series>:rps and <series>:p99.
window_run() {
  local rps p99
  read -r rps p99 < <(taskset -c "$bench_load_cpus" "$wrk_bin" -t2 -c"$connections" -d"${seconds}s" --latency -s "$3" "$2" | awk '
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { bad = 1 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
      if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; else if (unit == "m") v = v * 60000;
      p99 = v
    }
    END { if (bad) rps = 0; printf "%.1f %.2f\n", rps, p99 }')
  round_value "$1:rps" "$r" "$rps"
  round_value "$1:p99" "$r" "$p99"
}
# archive_run <series> <curl arguments...>: seconds per answer of $archive_requests fetches.
archive_run() {
  local series=$1 total=0 t
  shift
  for _ in $(seq "$archive_requests"); do
    t=$(taskset -c "$bench_load_cpus" curl -sf -o /dev/null -w '%{time_total}' "$@")
    total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
  done
  round_value "$series" "$r" "$(awk -v a="$total" -v n="$archive_requests" 'BEGIN { printf "%.6f", a / n }')"
}

window_builds() {
  local n http_var
  for n in "${order[@]}"; do
    http_var="${n}_http"
    window_run "window:$n" "http://127.0.0.1:${!http_var}/time" "$work/post.lua"
  done
}
window_nginx() { window_run window:nginx "http://127.0.0.1:$nginxport/window.json" "$work/get.lua"; }
archive_builds() {
  local n http_var
  for n in "${order[@]}"; do
    http_var="${n}_http"
    archive_run "archive:$n" -X POST --data-binary "$archive_body" "http://127.0.0.1:${!http_var}/time"
  done
}
archive_nginx() { archive_run archive:nginx "http://127.0.0.1:$nginxport/archive.json"; }

echo "servers on cores $bench_server_cpus, load tool on $bench_load_cpus"
echo "window: $(stat -c %s "$work/www/window.json") bytes, wrk $connections connections x $seconds s;" \
     "archive: $(stat -c %s "$work/www/archive.json") bytes ($entries entries), curl x $archive_requests"
for r in $(seq "$rounds"); do
  order=("${names[@]}")
  if [ $((r % 2)) = 0 ] && [ ${#names[@]} = 2 ]; then order=("${names[1]}" "${names[0]}"); fi
  round_value load "$r" "$(cut -d' ' -f1 /proc/loadavg)"
  if project_first "$r"; then window_builds; window_nginx; else window_nginx; window_builds; fi
  if project_first "$r"; then archive_builds; archive_nginx; else archive_nginx; archive_builds; fi
  echo "round $r: load $(cut -d' ' -f1 /proc/loadavg)"
done

rounds_show load "load average at the start of each round"
for n in "${names[@]}"; do
  rounds_pair rate "window:$n:rps" window:nginx:rps "\"/time\" 6 s window, $n build vs nginx serving the same bytes, requests/s" requests/s
  rounds_pair time "window:$n:p99" window:nginx:p99 "\"/time\" 6 s window, $n build vs nginx, p99 latency (ms)" ms
  rounds_pair time "archive:$n" archive:nginx "\"/time\" $entries entries, $n build vs nginx serving the same bytes, ms per answer" ms 1000
done
rounds_report
