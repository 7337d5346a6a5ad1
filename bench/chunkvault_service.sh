#!/usr/bin/env bash
# chunkvault as a service: push throughput with 50 pushers (next to socat receiving the same
# frames into a file), and "/data" throughput for 2 MB fragments with 50 clients (next to
# nginx serving the same 2 MB as a static file), all in the same run on loopback.
set -euo pipefail
build=${BUILD_DIR:-build}
vault="$build/chunkvault/chunkvault"
load="$build/bench/chunkvault_service_load"
for f in "$vault" "$load"; do [ -x "$f" ] || { echo "missing $f (build with benchmarks)"; exit 1; }; done
for t in socat curl; do command -v "$t" >/dev/null || { echo "missing $t (make deps)"; exit 1; }; done
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
work=$(cd "$(mktemp -d "$build/chunkvault-service-XXXXXX")" && pwd)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http=$(freeport); while [ "$(python3 -c "import socket; s=socket.socket(); print(s.connect_ex(('127.0.0.1',$((http+1)))))")" = 0 ]; do http=$(freeport); done
tcp=$(freeport); sinkport=$(freeport); nginxport=$(freeport)
mkdir -p "$work/store" "$work/www" "$work/nginx"

cat > "$work/chunkvault.json" <<JSON
{"http_port": $http, "tcp_port": $tcp, "admin_password": "bench", "log_folder": "$work",
 "data_models": [{"id": "disk", "type": "file", "path": "$work/store"}],
 "resources": [{"id": "default", "depth": 86400, "file_limit": 600, "live_fragments": 20}]}
JSON
"$vault" -c "$work/chunkvault.json" > "$work/vault.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$http/ping" >/dev/null && break; sleep 0.1; done

pushers=50; frames=20; size=$((200 * 1024))
t0=$(( ($(date +%s) - 7200) * 10000 ))
echo "push: $pushers pushers x $frames fragments of $size bytes"
vault_push=$("$load" push "$tcp" $((http + 1)) $pushers $frames $size "$t0")
socat -u TCP-LISTEN:$sinkport,reuseaddr,fork,backlog=128 OPEN:"$work/sink",creat,append 2>/dev/null & pids+=($!)
sleep 0.3
sink_push=$(VEXA_SINK_FILE="$work/sink" "$load" push "$sinkport" 0 $pushers $frames $size "$t0")
rm -f "$work/sink"

# 2 MB fragments of one resource, read back as "/data" answers.
big=$((2 * 1024 * 1024)); t1=$(( ($(date +%s) - 3600) * 10000 ))
"$load" push "$tcp" $((http + 1)) 1 10 $big "$t1" > /dev/null
body="{\"resource_id\":\"bench0\",\"track_id\":\"0\",\"has_init\":\"0\",\"time\":\"$t1\",\"duration\":\"10000\"}"
curl -s -o "$work/www/fragment.bin" -X POST --data-binary "$body" "http://127.0.0.1:$http/data"
[ "$(stat -c %s "$work/www/fragment.bin")" = "$big" ] || { echo "/data did not answer the fragment"; exit 1; }
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
user $(id -un) $(id -gn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginxport; root $work/www; }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginxport/fragment.bin" && break; sleep 0.1; done

clients=50; requests=20
echo "/data: $clients clients x $requests requests of $big bytes"
vault_data=$("$load" http "$http" POST /data "$body" $clients $requests)
nginx_data=$("$load" http "$nginxport" GET /fragment.bin "" $clients $requests)

python3 - "$vault_push" "$sink_push" "$vault_data" "$nginx_data" <<'PY'
import sys
def figures(line): return dict(kv.split("=") for kv in line.split())
vp, sp, vd, nd = (figures(a) for a in sys.argv[1:5])
print(f"{'measure':40} {'chunkvault':>12} {'reference':>12} {'ratio':>6}")
print(f"{'push MB/s (socat into a file)':40} {float(vp['mbps']):12.1f} {float(sp['mbps']):12.1f} {float(vp['mbps'])/float(sp['mbps']):6.2f}")
print(f"{'push fragments/s (socat into a file)':40} {float(vp['fragments_per_s']):12.0f} {float(sp['fragments_per_s']):12.0f} {float(vp['fragments_per_s'])/float(sp['fragments_per_s']):6.2f}")
print(f"{'/data MB/s (nginx static file)':40} {float(vd['mbps']):12.1f} {float(nd['mbps']):12.1f} {float(vd['mbps'])/float(nd['mbps']):6.2f}")
print(f"{'/data requests/s (nginx static file)':40} {float(vd['requests_per_s']):12.0f} {float(nd['requests_per_s']):12.0f} {float(vd['requests_per_s'])/float(nd['requests_per_s']):6.2f}")
PY
