#!/usr/bin/env bash
# Push frames:
#   cutting: frames cut per second from a byte stream at 1 KB, 1 MB and 50 MB payloads, next
#            to a plain copy of every payload of the same stream into a buffer of its own;
#   loopback push: a message pusher into a listener that cuts the frames (1 MB and 50 MB
#            frames, 256 MiB in all), next to a plain blocking loopback copy of the same bytes
#            in the same kind of process, and to socat sending the same number of bytes from a
#            file (page cache) over loopback to a listening socat writing to /dev/null.
# The project's runs and the references alternate over the rounds.
set -euo pipefail
build_dir=${BUILD_DIR:-build}
bench="$build_dir/bench/transport_bench"
[ -x "$bench" ] || { echo "transport_bench not built (Google Benchmark missing?)"; exit 1; }
command -v socat >/dev/null || { echo "missing socat (make deps)"; exit 1; }
. "$(cd "$(dirname "$0")" && pwd)/lib/services.sh"
bench_scratch "${TMPDIR:-/tmp}" transport
tmp=$work
. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$tmp"

# socat: a listener that takes every connection (fork), so waiting for it costs nothing.
size_mb=256
dd if=/dev/zero of="$tmp/data" bs=1M count=$size_mb status=none
port=$(bench_free_port)
socat -u TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork GOPEN:/dev/null & pids+=($!)
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
  sleep 0.1
done
socat_side() { round_rate socat "$1" $((size_mb * 1048576)) socat -u FILE:"$tmp/data" TCP:127.0.0.1:"$port"; }
project_side() { round_gbench "$1" "$bench" '^BM_(CutFrames|PushLoopback)/'; }
reference_side() { round_gbench "$1" "$bench" '^BM_(CopyReference/|LoopbackCopyReference)'; socat_side "$1"; }

for r in $(seq "$rounds"); do
  if project_first "$r"; then project_side "$r"; reference_side "$r"; else reference_side "$r"; project_side "$r"; fi
done

for size in 1000:"1 KB" 1000000:"1 MB" 50000000:"50 MB"; do
  rounds_pair rate "BM_CutFrames/${size%%:*}:items_per_s" "BM_CopyReference/${size%%:*}:items_per_s" \
    "cut frames, ${size#*:} payloads vs copy of every payload, frames/s" frames/s
done
for size in 1000000:"1 MB" 50000000:"50 MB"; do
  rounds_pair rate "BM_PushLoopback/${size%%:*}:bytes_per_s" "BM_LoopbackCopyReference:bytes_per_s" \
    "push over loopback, ${size#*:} frames vs plain loopback copy, MB/s" MB/s 1e-6
  rounds_pair rate "BM_PushLoopback/${size%%:*}:bytes_per_s" socat \
    "push over loopback, ${size#*:} frames vs socat file to /dev/null, MB/s" MB/s 1e-6
done
rounds_report
