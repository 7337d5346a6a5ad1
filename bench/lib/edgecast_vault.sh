# Sourced by the drivers that put edgecast in front of a memory chunkvault (memory_vault.sh)
# and nginx next to it (static_nginx.sh). Needs $edgecast, $work, $http and the array pids.
#
# start_edgecast_on_vault <resources JSON array>: starts edgecast on a free port ($port) on
#   the server cores ($bench_server_cpus, shared with nginx) with the vault as its storage
#   and its logs (access log included, never rotated; main log at "info", as nginx's error
#   log at its usual level) under $work/edgecast.
# fetch_from_edgecast <path> <file> [test command...]: asks edgecast for <path> into <file>
#   until it answers 200 and the optional test command (given the file) holds, at most
#   10 s; fails with the last status.
# serve_copy_with_nginx <path> <file>: nginx on a free port ($nginx_port) serves <file> under
#   <path>; fails when nginx answers other bytes.
start_edgecast_on_vault() {
  port=$(bench_free_port)
  mkdir -p "$work/edgecast"
  cat > "$work/edgecast.json" <<JSON
{"http_port": $port, "storages": ["127.0.0.1:$http"], "storage_refresh_period": 1, "admin_password": "bench",
 "log_folder": "$work/edgecast", "log_rotation_size": 1073741824, "log_level": "info", "resources": $1}
JSON
  taskset -c "$bench_server_cpus" "$edgecast" -c "$work/edgecast.json" > "$work/edgecast.out" 2>&1 & pids+=($!)
}

fetch_from_edgecast() {
  local path=$1 file=$2 status=0
  shift 2
  for _ in $(seq 100); do
    status=$(curl -s -o "$file" -w '%{http_code}' "http://127.0.0.1:$port$path" || true)
    if [ "$status" = 200 ] && { [ $# = 0 ] || "$@" "$file"; }; then return 0; fi
    sleep 0.1
  done
  echo "edgecast answered $status for $path" >&2
  return 1
}

serve_copy_with_nginx() {
  local path=$1 file=$2
  static_nginx_like_edgecast
  mkdir -p "$(dirname "$work/www$path")"
  cp "$file" "$work/www$path"
  nginx_port=$(bench_free_port)
  start_static_nginx "$nginx_port" "$work/www" "$path" "keepalive_requests 1000000;"
  cmp -s "$file" <(curl -s "http://127.0.0.1:$nginx_port$path") || { echo "nginx answered other bytes" >&2; return 1; }
}
