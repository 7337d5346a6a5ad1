#!/usr/bin/env bash
# make demo: the whole road on loopback. ffmpeg makes a live H.264 + AAC test stream and
# sends it over UDP to feedtap, which cuts it into 2-second segments and pushes them to
# chunkvault; edgecast serves them to players as HLS. When ffprobe reads the live master
# playlist through edgecast, the script prints the playlist URLs (live and time-shifted)
# and runs until Ctrl-C.
#
#   make demo                       # until Ctrl-C
#   DEMO_SECONDS=20 make demo       # stop by itself 20 s after it is ready (exit 0)
#   DEMO_READY_LIMIT=90 make demo   # seconds allowed to become ready (default 60)
set -euo pipefail
build_dir=${1:-build}
feedtap="$build_dir/feedtap/feedtap"
chunkvault="$build_dir/chunkvault/chunkvault"
edgecast="$build_dir/edgecast/edgecast"
resource=demo
ready_limit=${DEMO_READY_LIMIT:-60}
run_seconds=${DEMO_SECONDS:-}
shift_seconds=20

say() { echo "demo: $*"; }

for program in "$feedtap" "$chunkvault" "$edgecast"; do
  if [ ! -x "$program" ]; then
    say "$program is missing; run 'make build' first."
    exit 1
  fi
done
for tool in ffmpeg ffprobe curl python3; do
  command -v "$tool" >/dev/null || { say "$tool is needed (make deps installs it)."; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-demo.XXXXXX")
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" != 0 ] && [ -z "${DEMO_KEEP:-}" ]; then
    for log in chunkvault feedtap edgecast/edgecast; do
      [ -s "$work/$log.log" ] || continue
      echo "--- last lines of $log.log"
      tail -n 15 "$work/$log.log"
    done
  fi
  if [ -n "${DEMO_KEEP:-}" ]; then
    say "stopped; files kept in $work."
  else
    rm -rf "$work"
    say "stopped; temporary files removed."
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Free loopback ports, picked by the kernel: chunkvault's HTTP port p with p + 1 free too
# (its notification port), its push port, edgecast's HTTP port and the UDP port.
read -r vault_http vault_push edge_http udp_port < <(python3 - <<'PY'
import socket
def free(kind, port=0):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port)); return s.getsockname()[1]
    except OSError:
        return None
    finally:
        s.close()
while True:
    http = free(socket.SOCK_STREAM)
    if http and http < 65535 and free(socket.SOCK_STREAM, http + 1):
        break
ports = set([http, http + 1])
picked = []
while len(picked) < 2:
    p = free(socket.SOCK_STREAM)
    if p not in ports:
        ports.add(p); picked.append(p)
print(http, picked[0], picked[1], free(socket.SOCK_DGRAM))
PY
)

# Waits until the command succeeds, at most $1 seconds; false when it never did.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

mkdir -p "$work/store" "$work/edgecast"
cat >"$work/chunkvault.json" <<JSON
{"http_port": $vault_http, "tcp_port": $vault_push,
 "data_models": [{"id": "demo", "type": "file", "path": "$work/store"}]}
JSON
"$chunkvault" -c "$work/chunkvault.json" >"$work/chunkvault.log" 2>&1 &
pids+=($!)
if ! wait_for 15 curl -fsS "http://127.0.0.1:$vault_http/ping"; then
  say "chunkvault did not answer on port $vault_http."
  exit 1
fi
say "chunkvault stores under $work/store (HTTP $vault_http, push $vault_push)."

# edgecast asks chunkvault every 2 s which resources it holds, so the new stream is found soon.
cat >"$work/edgecast.json" <<JSON
{"storages": ["127.0.0.1:$vault_http"], "storage_refresh_period": 2, "http_port": $edge_http,
 "log_folder": "$work/edgecast"}
JSON
"$edgecast" -c "$work/edgecast.json" >"$work/edgecast.out" 2>&1 &
pids+=($!)
edge_listens() { grep -q "Listening on port" "$work/edgecast/edgecast.log"; }
if ! wait_for 15 edge_listens; then
  say "edgecast did not start listening on port $edge_http."
  exit 1
fi
say "edgecast serves players on port $edge_http (logs in $work/edgecast)."

cat >"$work/feedtap.json" <<JSON
{"http_port": 0,
 "resources": [{"id": "$resource", "url": "udp://127.0.0.1:$udp_port", "target_duration": 2}],
 "nodes": [{"id": "vault", "server": "127.0.0.1", "port": $vault_push}]}
JSON
"$feedtap" -c "$work/feedtap.json" >"$work/feedtap.log" 2>&1 &
pids+=($!)
feedtap_connected() { grep -q "Successfully connected to TCP server" "$work/feedtap.log"; }
if ! wait_for 15 feedtap_connected; then
  say "feedtap did not connect to chunkvault."
  exit 1
fi
say "feedtap reads udp://127.0.0.1:$udp_port and pushes to chunkvault."

ffmpeg -hide_banner -nostdin -loglevel fatal -re \
  -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -map 0:v -map 1:a -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -c:a aac \
  -f mpegts -pcr_period 40 "udp://127.0.0.1:$udp_port?pkt_size=1316" &
pids+=($!)
started=$(date +%s)
say "ffmpeg sends a live H.264 + AAC test stream (640x360, 25 fps, 440 Hz tone)."

base="http://127.0.0.1:$edge_http/$resource"
live="$base/index.m3u8"
say "waiting until ffprobe reads $live ..."
ready_from=$SECONDS
probe() {
  ffprobe -v error -rw_timeout 5000000 -show_entries stream=codec_name -of csv=p=0 "$live" >"$work/probe.txt" 2>&1 &&
    grep -q h264 "$work/probe.txt" && grep -q aac "$work/probe.txt"
}
if ! wait_for "$ready_limit" probe; then
  say "edgecast did not serve a playable live stream within $ready_limit s; ffprobe said:"
  cat "$work/probe.txt" 2>/dev/null || true
  echo "--- $live:"
  curl -sS "$live" || true
  exit 1
fi
say "ffprobe read the live master playlist after $((SECONDS - ready_from)) s: streams $(grep . "$work/probe.txt" | sort -u | tr '\n' ' ')"

echo
echo "Ready. Open these in a player (ffplay, mpv, VLC, or Safari):"
echo "  live:                $live"
echo "  $shift_seconds s behind live:   $base/shift-$shift_seconds.m3u8   (once the stream has run $shift_seconds s)"
echo "  from the beginning:  $base/time-$started.m3u8"
echo "e.g. ffplay $live"
echo
if [ -n "$run_seconds" ]; then
  sleep "$run_seconds"
  exit 0
fi
say "press Ctrl-C to stop."
wait
