#!/usr/bin/env bash
# Viewer capacity: N simulated live viewers (bench/viewer_load.cpp) of one resource that
# feedtap ingests at about 4 Mbit/s in 2 s segments (ffmpeg replays a generated MPEG-TS in
# real time over UDP; chunkvault keeps it in memory; edgecast serves it). Each viewer asks
# for the live playlist every target duration and for every new segment, over its own
# keep-alive connection. Next to it nginx serves a snapshot of the same playlist and
# segments under the same load (viewer_load --snapshot: one new segment per target
# duration, taken in turn from the copy). For each N (500, 1000, 2000) the two alternate
# over the rounds.
#
# Fair to both sides: edgecast and nginx run on the same cores (taskset), nginx with one
# worker per core, edgecast sizing its threads to those cores; both write one access-log
# line per request and their own log at its usual level (edgecast "log_level" info, nginx
# error_log error). The viewers run on the other cores.
#
# Printed per N: delivered Mbit/s, segment and playlist p50/p99 (ms), viewers behind (more
# than two listed segments waiting at a playlist refresh), edgecast CPU (cores busy) and
# RSS (largest sample, MB), nginx's CPU and RSS beside them, the longest pause of the viewer
# tool's own loops (a round in which the machine left the tool itself without a core says
# so there, as viewers behind in it are then not the server's doing); then the memory one open
# connection costs each server (n connections used once and held idle, RSS before and
# while held, VIEWERS_BENCH_HELD_SECONDS long).
#
# Environment: BUILD_DIR (default build), VIEWERS_BENCH_COUNTS ("500 1000 2000"),
# VIEWERS_BENCH_SECONDS (60 per side and round), BENCH_SERVER_CPUS (the cores of both
# servers, default the first two), VIEWERS_BENCH_THREADS (viewer threads, 2),
# VIEWERS_BENCH_LOG_LEVEL (edgecast's "log_level", info), BENCH_ROUNDS (5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
counts=${VIEWERS_BENCH_COUNTS:-500 1000 2000}
seconds=${VIEWERS_BENCH_SECONDS:-60}
load_threads=${VIEWERS_BENCH_THREADS:-2}
edgecast="$build/edgecast/edgecast"
vault="$build/chunkvault/chunkvault"
feedtap="$build/feedtap/feedtap"
viewers="$build/bench/viewer_load"
for p in "$edgecast" "$vault" "$feedtap" "$viewers"; do
  [ -x "$p" ] || { echo "edgecast_viewers: $p is missing (build first)" >&2; exit 1; }
done
command -v ffmpeg > /dev/null || { echo "edgecast_viewers: ffmpeg is missing" >&2; exit 1; }


. "$root/bench/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1

. "$root/bench/lib/services.sh"
server_cpus=$bench_server_cpus
server_count=$bench_server_count
load_cpus=$bench_load_cpus
bench_scratch "${TMPDIR:-/tmp}" edgecast-viewers
chmod 755 "$work"

. "$root/bench/lib/memory_vault.sh"
. "$root/bench/lib/static_nginx.sh"
. "$root/bench/lib/rounds.sh"
rounds_init "$work"
start_memory_vault

# About 4 Mbit/s of 720p H.264 with AAC, a key frame every 2 s; made once per build tree.
source_ts="$build/bench-tools/viewers-4mbit.ts"
if [ ! -s "$source_ts" ]; then
  mkdir -p "$build/bench-tools"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
    -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -b:v 3.8M -minrate 3.8M -maxrate 3.8M \
    -bufsize 2M -x264-params nal-hrd=cbr -c:a aac -b:a 128k -muxrate 4.2M -f mpegts "$source_ts.part"
  mv "$source_ts.part" "$source_ts"
fi

udp=$(bench_free_port)
cat > "$work/feedtap.json" <<JSON
{"http_port": 0, "log_folder": "$work", "resources": [{"id": "bench", "url": "udp://127.0.0.1:$udp", "target_duration": 2}],
 "nodes": [{"id": "vault", "server": "127.0.0.1", "port": $tcp}]}
JSON
bench_run "$work/feedtap.out" "$feedtap" -c "$work/feedtap.json"
bench_run "$work/ffmpeg.out" ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$source_ts" -c copy -f mpegts \
  "udp://127.0.0.1:$udp?pkt_size=1316"

port=$(bench_free_port)
mkdir -p "$work/edgecast"
cat > "$work/edgecast.json" <<JSON
{"http_port": $port, "storages": ["127.0.0.1:$http"], "storage_refresh_period": 1, "admin_password": "bench",
 "log_folder": "$work/edgecast", "log_rotation_size": 1073741824, "log_level": "${VIEWERS_BENCH_LOG_LEVEL:-info}",
 "resources": [{"id": "bench", "segment_count": 4}]}
JSON
bench_serve "$work/edgecast.out" "$edgecast" -c "$work/edgecast.json"
edge_pid=$bench_pid
target="/bench/tracks-t0/index.m3u8"

# Wait for a live window of four segments.
live_window() {
  curl -sf "http://127.0.0.1:$port$target" -o "$work/live.m3u8" && [ "$(grep -vc '^#' "$work/live.m3u8")" -ge 4 ]
}
bench_wait 300 0.2 live_window || {
  echo "edgecast_viewers: no live playlist of four segments (see $work)" >&2
  KEEP=1
  exit 1
}

# The snapshot: the playlist and its segments, for nginx.
mkdir -p "$work/www/bench/tracks-t0"
cp "$work/live.m3u8" "$work/www$target"
total=0
while read -r uri; do
  curl -sf "http://127.0.0.1:$port/bench/tracks-t0/$uri" -o "$work/www/bench/tracks-t0/${uri%%\?*}"
  total=$(( total + $(stat -c %s "$work/www/bench/tracks-t0/${uri%%\?*}") ))
done < <(grep -v '^#' "$work/live.m3u8")
segment_kb=$(( total / 1024 / 4 ))

nginx_port=$(bench_free_port)
static_nginx_cpus=$server_cpus
static_nginx_workers=$server_count
static_nginx_access_log=$work/nginx/access.log
static_nginx_server="error_log $work/nginx/error.log error;" \
  start_static_nginx "$nginx_port" "$work/www" "$target" \
  "keepalive_requests 1000000; keepalive_timeout 120s; sendfile on; tcp_nopush on;"
# nginx_pids: its master and workers.
nginx_pids() {
  local master
  master=$(cat "$work/nginx/nginx.pid")
  echo "$master $(pgrep -P "$master" | tr '\n' ' ')"
}

# cpu_ticks <pids...>: user + system clock ticks of the processes.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    sum=$(( sum + $(awk '{ print $14 + $15 }' "/proc/$p/stat") ))
  done
  echo "$sum"
}
# rss_kb <pids...>: resident memory of the processes, in kB.
rss_kb() {
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/status" ] || continue
    sum=$(( sum + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status") ))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)

# one_run <side> <n> <round> <port> <pids> [--snapshot]: one load run, recorded.
one_run() {
  local side=$1 n=$2 round=$3 p=$4 procs=$5 snap=${6:-} before after out peak=0 r
  before=$(cpu_ticks $procs)
  taskset -c "$load_cpus" "$viewers" --port "$p" --playlist "$target" --viewers "$n" --seconds "$seconds" \
    --target-duration 2 --threads "$load_threads" $snap > "$work/run.out" &
  local load=$!
  while kill -0 "$load" 2> /dev/null; do
    r=$(rss_kb $procs)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 1
  done
  wait "$load"
  after=$(cpu_ticks $procs)
  read -r mbps seg50 seg99 pl50 pl99 behind segs pls errors pause < "$work/run.out"
  round_value "$side:$n:mbps" "$round" "$mbps"
  round_value "$side:$n:seg50" "$round" "$seg50"
  round_value "$side:$n:seg99" "$round" "$seg99"
  round_value "$side:$n:pl50" "$round" "$pl50"
  round_value "$side:$n:pl99" "$round" "$pl99"
  round_value "$side:$n:behind" "$round" "$behind"
  round_value "$side:$n:errors" "$round" "$errors"
  round_value "$side:$n:pause" "$round" "$pause"
  round_value "$side:$n:cpu" "$round" "$(awk -v a="$before" -v b="$after" -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "%.2f", (b - a) / hz / s }')"
  round_value "$side:$n:rss" "$round" "$(( peak / 1024 ))"
  echo "  round $round $side: $mbps Mbit/s, segment p50/p99 $seg50/$seg99 ms, playlist p50/p99 $pl50/$pl99 ms," \
    "$behind behind, $errors errors, $segs segments, $pls playlists, rss $(( peak / 1024 )) MB," \
    "viewer tool paused up to $pause ms;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}

# held_run <side> <n> <round> <port> <pids> [--snapshot]: the memory an open connection
# costs. n viewers each take the playlist and its newest segment once and keep their
# connections open and idle; the server's RSS then, less its RSS just before, over n.
held_run() {
  local side=$1 n=$2 round=$3 p=$4 procs=$5 snap=${6:-} before after held
  before=$(rss_kb $procs)
  : > "$work/held.out"
  taskset -c "$load_cpus" "$viewers" --port "$p" --playlist "$target" --viewers "$n" --seconds "$held_seconds" \
    --target-duration 2 --threads "$load_threads" --hold $snap > "$work/held.out" &
  local load=$!
  while kill -0 "$load" 2> /dev/null && ! grep -q '^held' "$work/held.out"; do sleep 0.2; done
  after=$(rss_kb $procs)
  wait "$load"
  held=$(awk '/^held/ { print $2 }' "$work/held.out")
  [ "${held:-0}" -gt 0 ] || { echo "  round $round $side: no connection held" >&2; return; }
  round_value "$side:$n:conn_kb" "$round" "$(awk -v a="$before" -v b="$after" -v h="$held" \
    'BEGIN { printf "%.1f", (b - a) / h }')"
  echo "  round $round $side: $held connections held, rss $(( before / 1024 )) -> $(( after / 1024 )) MB;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}
held_seconds=${VIEWERS_BENCH_HELD_SECONDS:-20}

echo "live source about 4 Mbit/s, 2 s segments of about $segment_kb kB; servers on cores $server_cpus" \
  "($server_count), viewers on $load_cpus; ${seconds}s per side and round"
for n in $counts; do
  echo "$n viewers, at start: $(uptime)" >&2
  for r in $(seq "$rounds"); do
    if project_first "$r"; then
      one_run edgecast "$n" "$r" "$port" "$edge_pid"
      one_run nginx "$n" "$r" "$nginx_port" "$(nginx_pids)" --snapshot
    else
      one_run nginx "$n" "$r" "$nginx_port" "$(nginx_pids)" --snapshot
      one_run edgecast "$n" "$r" "$port" "$edge_pid"
    fi
    held_run edgecast "$n" "$r" "$port" "$edge_pid"
    held_run nginx "$n" "$r" "$nginx_port" "$(nginx_pids)" --snapshot
  done
  rounds_pair rate "edgecast:$n:mbps" "nginx:$n:mbps" "$n viewers: delivered Mbit/s, edgecast vs nginx" Mbit/s
  rounds_pair time "edgecast:$n:seg99" "nginx:$n:seg99" "$n viewers: segment p99 (ratio above 1: edgecast lower)" ms
  rounds_pair time "edgecast:$n:seg50" "nginx:$n:seg50" "$n viewers: segment p50 (ratio above 1: edgecast lower)" ms
  rounds_pair time "edgecast:$n:pl99" "nginx:$n:pl99" "$n viewers: playlist p99 (ratio above 1: edgecast lower)" ms
  rounds_pair time "edgecast:$n:pl50" "nginx:$n:pl50" "$n viewers: playlist p50 (ratio above 1: edgecast lower)" ms
  rounds_show "edgecast:$n:behind" "$n viewers: edgecast viewers behind" viewers
  rounds_show "nginx:$n:behind" "$n viewers: nginx viewers behind" viewers
  rounds_show "edgecast:$n:errors" "$n viewers: edgecast failed requests" requests
  rounds_show "edgecast:$n:pause" "$n viewers: longest pause of the viewer tool itself, edgecast turns" ms
  rounds_show "nginx:$n:pause" "$n viewers: longest pause of the viewer tool itself, nginx turns" ms
  rounds_show "edgecast:$n:cpu" "$n viewers: edgecast CPU" cores
  rounds_show "nginx:$n:cpu" "$n viewers: nginx CPU" cores
  rounds_show "edgecast:$n:rss" "$n viewers: edgecast RSS (largest sample)" MB
  rounds_show "nginx:$n:rss" "$n viewers: nginx RSS (largest sample)" MB
  rounds_show "edgecast:$n:conn_kb" "$n viewers: edgecast memory per open connection" kB
  rounds_show "nginx:$n:conn_kb" "$n viewers: nginx memory per open connection" kB
done
echo "at the end: $(uptime)"
rounds_report
