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
# default the first two; the load tools run on BENCH_LOAD_CPUS, default all the others
# ($bench_load_cpus).
bench_server_cpus=${BENCH_SERVER_CPUS:-0-$(( $(nproc) > 2 ? 1 : 0 ))}
bench_load_cpus=${BENCH_LOAD_CPUS:-}
[ -n "$bench_load_cpus" ] || bench_load_cpus=$(python3 - "$bench_server_cpus" "$(nproc)" <<'PY'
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

# bench_run <log file> <command...>: starts the command in the background, its output
# appended to <log file>; adds it to pids (stopped on exit) and sets bench_pid.
bench_run() {
  local log=$1
  shift
  "$@" >> "$log" 2>&1 & pids+=($!)
  bench_pid=$!
}
# bench_serve <log file> <command...>: bench_run on the server cores ($bench_server_cpus).
bench_serve() {
  local log=$1
  shift
  bench_run "$log" taskset -c "$bench_server_cpus" "$@"
}

# bench_wait <tries> <pause> <command...>: runs the command until it succeeds, at most
# <tries> times with <pause> seconds between; fails when it never does.
bench_wait() {
  local tries=$1 pause=$2
  shift 2
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep "$pause"
  done
  return 1
}
# bench_wait_ping <port> <what>: waits up to 10 s for "/ping" on the loopback port to answer
# 2xx; fails with a line naming <what> otherwise.
bench_wait_ping() {
  bench_wait 100 0.1 curl -sf -o /dev/null "http://127.0.0.1:$1/ping" && return 0
  echo "$2 does not answer /ping on port $1" >&2
  return 1
}
# bench_wait_listen <port> <what>: waits up to 5 s for the loopback port to accept a TCP
# connection; fails with a line naming <what> otherwise.
bench_wait_listen() {
  bench_wait 50 0.1 python3 -c "import socket, sys; sys.exit(socket.socket().connect_ex(('127.0.0.1', $1)))" && return 0
  echo "$2 does not listen on port $1" >&2
  return 1
}
