#!/usr/bin/env bash
# Push frames: frames cut per second at 1 KB, 1 MB and 50 MB payloads next to a plain copy
# of every payload into a buffer of its own, and loopback push throughput (message pusher into a listener that cuts
# the frames) next to a plain loopback copy of the same bytes and to socat.
set -euo pipefail
build_dir=${BUILD_DIR:-build}
bench="$build_dir/bench/transport_bench"
if [ ! -x "$bench" ]; then
  echo "transport_bench not built (Google Benchmark missing?)"
  exit 1
fi
tmp=$(mktemp -d)
socat_pid=
cleanup() {
  if [ -n "$socat_pid" ]; then kill "$socat_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$bench" --benchmark_out="$tmp/transport.json" --benchmark_out_format=json >/dev/null

# socat: the same 256 MiB from a file through a loopback connection into /dev/null.
size_mb=256
dd if=/dev/zero of="$tmp/data" bs=1M count=$size_mb status=none
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
socat -u TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr GOPEN:/dev/null &
socat_pid=$!
for _ in $(seq 50); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null; then break; fi
  sleep 0.1
done
# The probe above took the listener's only connection; start it again for the timed copy.
wait "$socat_pid" 2>/dev/null || true
socat -u TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr GOPEN:/dev/null &
socat_pid=$!
sleep 0.3
start=$(date +%s.%N)
socat -u FILE:"$tmp/data" TCP:127.0.0.1:"$port"
wait "$socat_pid" 2>/dev/null || true
socat_pid=
end=$(date +%s.%N)

python3 - "$tmp/transport.json" "$size_mb" "$start" "$end" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
size_mb, start, end = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
socat_rate = size_mb * 1048576 / (end - start) / 1e6
runs = {}
for b in report["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    parts = [p for p in b["name"].split("/") if not p.startswith("min_time") and p != "manual_time"]
    runs["/".join(parts)] = b
def mbs(b):
    return b["bytes_per_second"] / 1e6
for size, label in (("1000", "1 KB"), ("1000000", "1 MB"), ("50000000", "50 MB")):
    cut = runs[f"BM_CutFrames/{size}"]
    copy = runs[f"BM_CopyReference/{size}"]
    print(f"cut frames, {label:>5} payloads: {cut['items_per_second']:>12,.0f} frames/s  {mbs(cut):8,.0f} MB/s"
          f"  (payload copy {copy['items_per_second']:>12,.0f} frames/s, ratio {cut['items_per_second'] / copy['items_per_second']:.2f})")
plain = mbs(runs["BM_LoopbackCopyReference"])
print(f"reference plain loopback copy: {plain:8,.0f} MB/s; socat file to /dev/null: {socat_rate:8,.0f} MB/s")
for size, label in (("1000000", "1 MB"), ("50000000", "50 MB")):
    push = runs[f"BM_PushLoopback/{size}"]
    print(f"push over loopback, {label:>5} frames: {mbs(push):8,.0f} MB/s  ratio to plain copy {mbs(push) / plain:.2f}"
          f", to socat {mbs(push) / socat_rate:.2f}")
PY
