# Sourced by the drivers that start services on loopback ports.
#
# bench_scratch <parent dir> <name>: $work = a new directory <parent>/<name>-XXXXXX (absolute
# path) and pids = () for the processes the driver starts; when the script exits, each of
# them is stopped and waited for and $work is removed (kept when KEEP is set).
bench_scratch() {
  work=$(cd "$(mktemp -d "$1/$2-XXXXXX")" && pwd)
  pids=()
  trap bench_stop EXIT
}
bench_stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# A free loopback TCP port.
bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A free port whose next port is free too.
bench_free_port_pair() {
  python3 -c '
import socket
while True:
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError:
        pass
'
}

# The cores the measured servers share (edgecast and nginx alike), BENCH_SERVER_CPUS,
# default the first two; the load tools run on the others ($bench_load_cpus).
bench_server_cpus=${BENCH_SERVER_CPUS:-0-$(( $(nproc) > 2 ? 1 : 0 ))}
bench_load_cpus=$(python3 - "$bench_server_cpus" "$(nproc)" <<'PY'
import sys
taken = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    taken.update(range(int(a), int(b or a) + 1))
rest = [str(c) for c in range(int(sys.argv[2])) if c not in taken]
print(','.join(rest) if rest else sys.argv[1])
PY
)
bench_server_count=$(taskset -c "$bench_server_cpus" nproc)
