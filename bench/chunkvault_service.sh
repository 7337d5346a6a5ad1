#!/usr/bin/env bash
# chunkvault as a service, each measure next to a reference doing the same work on loopback:
#   push:        50 pushers x 20 fragments of 200 KB into a file data model, timed until every
#                fragment was announced; socat receiving the same frames into a file.
#   /data mem:   2 MB fragments held in memory (the live list) to 50 clients x 20 requests;
#                nginx serving a 2 MB static file to the same load.
#   /data file:  the same from a resource that keeps no live fragments, so every answer comes
#                from the data model's file; nginx as above.
# Project and reference alternate over BENCH_ROUNDS rounds (at least 5); every round gives
# one ratio project/reference, and the median of those paired ratios is the figure.
# chunkvault, socat and nginx run on the same cores ($bench_server_cpus, one nginx worker per
# core), the load driver on the others; chunkvault logs at "info" (socat logs nothing, nginx
# its access log); the load average is printed with every round.
#
# VAULT_BEFORE=<another chunkvault binary> runs that build too, in the same rounds, so an
# old and a new build are measured by the same script in the same run. PUSH_ONLY=1 measures
# the push alone.
set -euo pipefail
build=${BUILD_DIR:-build}
vault="$build/chunkvault/chunkvault"
load="$build/bench/chunkvault_service_load"
for f in "$vault" "$load" ${VAULT_BEFORE:+"$VAULT_BEFORE"}; do
  [ -x "$f" ] || { echo "missing $f (build with benchmarks)"; exit 1; }
done
for t in socat curl python3; do command -v "$t" >/dev/null || { echo "missing $t (make deps)"; exit 1; }; done
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$(cd "$(dirname "$0")" && pwd)/lib/services.sh"
bench_scratch "$build" chunkvault-service

big=$((2 * 1024 * 1024)); bigcount=10
tbig=$(( ($(date +%s) - 3600) * 10000 ))
pushers=50; frames=20; size=$((200 * 1024))
clients=50; requests=20
body='{"resource_id":"RID","track_id":"0","has_init":"0","time":"@TIME@","duration":"10000"}'

# start_vault <name> <binary>: a chunkvault with its own store and ports (HTTP port + 1 is the
# notification port), loaded with 2 MB fragments for "mem0" (held in memory) and "disk0"
# (kept only in the file). Sets <name>_http and <name>_tcp.
start_vault() {
  local name=$1 bin=$2 http tcp
  http=$(bench_free_port_pair)
  tcp=$(bench_free_port)
  mkdir -p "$work/$name/store"
  cat > "$work/$name/chunkvault.json" <<JSON
{"http_port": $http, "tcp_port": $tcp, "admin_password": "bench", "log_folder": "$work/$name", "log_level": "info",
 "data_models": [{"id": "disk", "type": "file", "path": "$work/$name/store"}],
 "resources": [{"id": "default", "depth": 86400, "file_limit": 600, "live_fragments": 20},
               {"id": "disk0", "depth": 86400, "file_limit": 600, "live_fragments": 0}]}
JSON
  bench_serve "$work/$name/vault.out" "$bin" -c "$work/$name/chunkvault.json"
  bench_wait_ping "$http" "chunkvault ($name, see $work/$name)"
  "$load" push "$tcp" $((http + 1)) 1 $bigcount $big "$tbig" 0 mem > /dev/null
  "$load" push "$tcp" $((http + 1)) 1 $bigcount $big "$tbig" 0 disk > /dev/null
  printf -v "${name}_http" '%s' "$http"
  printf -v "${name}_tcp" '%s' "$tcp"
}

names=(after)
start_vault after "$vault"
if [ -n "${VAULT_BEFORE:-}" ]; then names=(before after); start_vault before "$VAULT_BEFORE"; fi

sinkport=$(bench_free_port); nginxport=$(bench_free_port)
mkdir -p "$work/www" "$work/nginx"
curl -s -o "$work/www/fragment.bin" -X POST --data-binary "${body/RID/disk0}" "http://127.0.0.1:${after_http}/data"
[ "$(stat -c %s "$work/www/fragment.bin")" = "$big" ] || { echo "/data did not answer the fragment"; exit 1; }
bench_serve /dev/null socat -u TCP-LISTEN:$sinkport,reuseaddr,fork,backlog=128 OPEN:"$work/sink",creat,append
. "$(cd "$(dirname "$0")" && pwd)/lib/static_nginx.sh"
static_nginx_like_edgecast
start_static_nginx "$nginxport" "$work/www" /fragment.bin "sendfile on;" "keepalive_requests 1000000;"
bench_wait_listen "$sinkport" socat

figure() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$work"

push_builds() {
  local n http_var tcp_var
  for n in "${order[@]}"; do
    http_var="${n}_http"; tcp_var="${n}_tcp"
    round_value "push:$n" "$r" "$(taskset -c "$bench_load_cpus" "$load" push "${!tcp_var}" $((${!http_var} + 1)) $pushers $frames $size "$tpush" 0 "r${r}p" | figure mbps)"
  done
}
push_socat() {
  rm -f "$work/sink"
  round_value push:socat "$r" "$(VEXA_SINK_FILE="$work/sink" taskset -c "$bench_load_cpus" "$load" push "$sinkport" 0 $pushers $frames $size "$tpush" 0 "r${r}p" | figure mbps)"
  rm -f "$work/sink"
}
data_builds() {
  local n http_var
  for n in "${order[@]}"; do
    http_var="${n}_http"
    round_value "data-$kind:$n" "$r" "$(taskset -c "$bench_load_cpus" "$load" http "${!http_var}" POST /data "${body/RID/${kind}0}" $clients $requests "$tbig" $bigcount | figure mbps)"
  done
}
data_nginx() { round_value "data-$kind:nginx" "$r" "$(taskset -c "$bench_load_cpus" "$load" http "$nginxport" GET /fragment.bin "" $clients $requests | figure mbps)"; }

echo "push: $pushers pushers x $frames fragments of $size bytes; /data: $clients clients x $requests requests of $big bytes"
tpush=$(( ($(date +%s) - 7200) * 10000 ))
for r in $(seq "$rounds"); do
  # Builds take turns at going first, and so do the project and the references.
  order=("${names[@]}")
  if [ $((r % 2)) = 0 ] && [ ${#names[@]} = 2 ]; then order=("${names[1]}" "${names[0]}"); fi
  round_value load "$r" "$(cut -d' ' -f1 /proc/loadavg)"
  if project_first "$r"; then push_builds; push_socat; else push_socat; push_builds; fi
  if [ -z "${PUSH_ONLY:-}" ]; then
    for kind in mem disk; do
      if project_first "$r"; then data_builds; data_nginx; else data_nginx; data_builds; fi
    done
  fi
  echo "round $r: load $(cut -d' ' -f1 /proc/loadavg)"
done

rounds_show load "load average at the start of each round"

for n in "${names[@]}"; do
  rounds_pair rate "push:$n" push:socat "push, $n build vs socat into a file, MB/s" MB/s
  [ -n "${PUSH_ONLY:-}" ] && continue
  rounds_pair rate "data-mem:$n" data-mem:nginx "/data 2 MB from memory, $n build vs nginx static file, MB/s" MB/s
  rounds_pair rate "data-disk:$n" data-disk:nginx "/data 2 MB from the file, $n build vs nginx static file, MB/s" MB/s
done
rounds_report
