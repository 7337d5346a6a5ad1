# Sourced by the drivers that load a chunkvault holding everything in memory, after
# services.sh. Needs $vault (the program), $work (a scratch directory) and the array pids
# (bench_scratch). Sets $http (HTTP port; the notification port is $http + 1) and $tcp (push port).

# Starts the service and waits until it answers "/ping".
start_memory_vault() {
  http=$(bench_free_port_pair)
  tcp=$(bench_free_port)
  cat > "$work/chunkvault.json" <<JSON
{"http_port": $http, "tcp_port": $tcp, "admin_password": "bench", "log_folder": "$work",
 "data_models": [{"id": "mem", "type": "memory"}],
 "resources": [{"id": "default", "depth": 86400, "file_limit": 600, "live_fragments": 20, "data_model": "mem"}]}
JSON
  bench_run "$work/vault.out" "$vault" -c "$work/chunkvault.json"
  bench_wait_ping "$http" chunkvault
}
