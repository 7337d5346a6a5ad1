#!/usr/bin/env bash
# make demo: the whole road on loopback, with two live sources.
#  - "demo": ffmpeg sends a live H.264 + AAC MPEG-TS over UDP to feedtap, which cuts it into
#    2-second segments and pushes them to chunkvault.
#  - "demo-fmp4": ffmpeg writes live fMP4 HLS (video and audio tracks, 1-second segments) to
#    a directory; fmp4push, the project's pusher, follows it, moves the decode times onto the
#    storage clock and pushes the two tracks and a subtitle track (one cue per second) to
#    chunkvault as a packager would.
# edgecast serves both. Every URL printed has first been read by ffprobe through edgecast:
# live, time-shifted and from-the-start HLS of "demo"; MPEG-DASH, fMP4 HLS, a JPEG preview
# and the WebVTT subtitles of "demo-fmp4". Runs until Ctrl-C, which ends everything.
#
#   make demo                       # until Ctrl-C
#   DEMO_SECONDS=20 make demo       # stop by itself 20 s after it is ready (exit 0)
#   DEMO_READY_LIMIT=90 make demo   # seconds allowed for each check (default 60)
#   DEMO_KEEP=1 make demo           # keep the configurations, logs and storage afterwards
set -euo pipefail
build_dir=${1:-build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
feedtap="$build_dir/feedtap/feedtap"
chunkvault="$build_dir/chunkvault/chunkvault"
edgecast="$build_dir/edgecast/edgecast"
fmp4push="$build_dir/fmp4push/fmp4push"
subtitle_init="$source_dir/tests/fixtures/subtitles/init.mp4"
resource=demo
fmp4_resource=demo-fmp4
ready_limit=${DEMO_READY_LIMIT:-60}
run_seconds=${DEMO_SECONDS:-}
shift_seconds=10

say() { echo "demo: $*"; }

for program in "$feedtap" "$chunkvault" "$edgecast" "$fmp4push"; do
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
  # Last started, first stopped: the sources, then feedtap, edgecast and last chunkvault, so
  # that no service meets a peer that is already gone.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ "$status" != 0 ] && [ -z "${DEMO_KEEP:-}" ]; then
    for log in chunkvault feedtap fmp4push edgecast/edgecast; do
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

mkdir -p "$work/store" "$work/edgecast" "$work/fmp4/video" "$work/fmp4/audio"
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

# edgecast asks chunkvault every 2 s which resources it holds, so the new streams are found soon.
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
say "ffmpeg sends a live H.264 + AAC test stream (640x360, 25 fps, 440 Hz tone) to feedtap."

# The pusher starts before the encoder: the encoder's decode time 0 is then no earlier on
# the storage clock than the pusher's origin, so no fragment is stamped ahead of the wall clock.
"$fmp4push" --storage "127.0.0.1:$vault_push" --resource "$fmp4_resource" \
  --track "1=$work/fmp4/video/index.m3u8" --track "2=$work/fmp4/audio/index.m3u8" \
  --subtitles "3=$subtitle_init" >"$work/fmp4push.log" 2>&1 &
pids+=($!)
hls_output() {  # the fMP4 HLS output of one track into $work/fmp4/$1
  echo -f hls -hls_time 1 -hls_list_size 6 -hls_flags delete_segments -hls_segment_type fmp4 \
    -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$work/fmp4/$1/seg-%d.m4s" "$work/fmp4/$1/index.m3u8"
}
# shellcheck disable=SC2046
ffmpeg -hide_banner -nostdin -loglevel fatal -re \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=660:sample_rate=48000" \
  -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -b:v 1500k \
  $(hls_output video) \
  -map 1:a -c:a aac -b:a 64k -ac 2 $(hls_output audio) &
pids+=($!)
say "ffmpeg writes live fMP4 HLS (1280x720 H.264, 660 Hz AAC); fmp4push pushes it with a subtitle track."

base="http://127.0.0.1:$edge_http/$resource"
fbase="http://127.0.0.1:$edge_http/$fmp4_resource"

# ffprobe reads the URL and finds every codec named after it.
probe() {
  local url=$1; shift
  timeout 30 ffprobe -v error -rw_timeout 5000000 -show_entries stream=codec_name -of csv=p=0 "$url" \
    >"$work/probe.txt" 2>&1 || return 1
  local codec
  for codec in "$@"; do grep -qx "$codec" "$work/probe.txt" || return 1; done
}
# Waits until ffprobe reads the URL with the codecs; ends the demo when it never does.
check() {
  local name=$1 url=$2; shift 2
  local from=$SECONDS
  if ! wait_for "$ready_limit" probe "$url" "$@"; then
    say "edgecast did not serve $name within $ready_limit s ($url); ffprobe said:"
    cat "$work/probe.txt" 2>/dev/null || true
    echo "--- $url:"
    curl -sS "$url" | head -c 2000 || true
    echo
    exit 1
  fi
  say "ffprobe read $name after $((SECONDS - from)) s: $(sort -u "$work/probe.txt" | grep . | tr '\n' ' ')"
}

say "waiting until ffprobe reads every URL through edgecast ..."
check "the live HLS of $resource" "$base/index.m3u8" h264 aac

# The first whole second that chunkvault holds of the stream: the archive starts there. A
# "/time" question for a time before the first stored fragment has no answer, one for a time
# inside a fragment names that fragment.
stored_at() {
  curl -fsS -X POST -d "{\"resource_id\": \"$resource\", \"track_id\": 0, \"time\": ${1}0000, \"duration\": 1}" \
    "http://127.0.0.1:$vault_http/time" | grep -q syncTime
}
first_stored() {
  local second
  for ((second = started; second <= started + ready_limit; second++)); do
    if stored_at "$second"; then echo "$second"; return 0; fi
  done
  return 1
}
if ! start_second=$(first_stored); then
  say "chunkvault holds nothing of $resource from $started on."
  exit 1
fi
from_start="$base/time-$start_second.m3u8"
check "the archive of $resource from its first stored second" "$from_start" h264 aac

check "the MPEG-DASH manifest of $fmp4_resource" "$fbase/index.mpd" h264 aac
check "the fMP4 HLS of $fmp4_resource" "$fbase/index.fmp4.m3u8" h264 aac
check "the MPEG-TS HLS of $fmp4_resource" "$fbase/index.m3u8" h264 aac
check "a JPEG preview of $fmp4_resource" "$fbase/preview.jpg" mjpeg
# The subtitle playlist answers, and ffprobe reads its newest WebVTT segment (ffprobe does not
# follow a live playlist of subtitles alone).
subtitles="$fbase/tracks-s3/index.m3u8"
newest_cues() {
  local segment
  segment=$(curl -fsS "$subtitles" | grep '\.vtt$' | tail -n 1) && [ -n "$segment" ] &&
    echo "$fbase/tracks-s3/$segment" >"$work/cues.txt"
}
if ! wait_for "$ready_limit" newest_cues; then
  say "edgecast did not serve the subtitle playlist $subtitles within $ready_limit s."
  exit 1
fi
check "the newest WebVTT segment of $fmp4_resource" "$(cat "$work/cues.txt")" webvtt

# The time-shifted URL answers once the stream has run that long.
shifted="$base/shift-$shift_seconds.m3u8"
behind_live() { [ $(($(date +%s) - start_second)) -gt $((shift_seconds + 2)) ]; }
wait_for $((shift_seconds + 10)) behind_live || true
check "$resource $shift_seconds s behind live" "$shifted" h264 aac

echo
echo "Ready. Every URL below was read by ffprobe through edgecast. Open them in a player"
echo "(ffplay, mpv, VLC, Safari; the DASH one in VLC, mpv or a dash.js/Shaka page):"
echo "  MPEG-TS source through feedtap:"
echo "    live HLS:             $base/index.m3u8"
echo "    $shift_seconds s behind live:     $shifted"
echo "    from the start:       $from_start"
echo "  fMP4 source through fmp4push:"
echo "    live MPEG-DASH:       $fbase/index.mpd"
echo "    live fMP4 HLS:        $fbase/index.fmp4.m3u8   (with the subtitle track)"
echo "    live MPEG-TS HLS:     $fbase/index.m3u8   (with the subtitle track)"
echo "    JPEG preview:         $fbase/preview.jpg"
echo "  The subtitles (track 3, one cue a second) are a rendition of both HLS master playlists"
echo "  above: players show them from there (VLC, hls.js: pick the subtitle track). Their WebVTT"
echo "  playlist is a subtitle media playlist, not a stream to open on its own:"
echo "    subtitle playlist:    $subtitles"
echo "    newest cues:          $(cat "$work/cues.txt")   (curl shows the WebVTT text)"
echo "e.g. ffplay $base/index.m3u8"
echo
if [ -n "$run_seconds" ]; then
  sleep "$run_seconds"
  exit 0
fi
say "press Ctrl-C to stop."
wait
