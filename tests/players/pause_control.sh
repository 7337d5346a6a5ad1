#!/usr/bin/env bash
# A control for the players across a storage restart, by hand (not part of the suite):
# ffmpeg's own live fMP4 HLS (a master with an audio group, 1 s segments, program date times)
# pauses 14 s and resumes with a discontinuity (append_list+discont_start), its timestamps
# going on with the wall clock over the hole, served as static files; run.mjs plays its
# master with Shaka Player (as it is, and with the program date times ignored) and hls.js.
#
#   tests/players/pause_control.sh [pause seconds]
#
# Shaka Player 5.2.12 fails the first case with a TypeError in
# HlsParser.setProgramDateTimeRegionsFromIndex_ once the playlist moves on past the pause,
# as it does on edgecast's playlists after a storage restart; the other two cases play.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pause=${1:-14}
work=$(mktemp -d "${TMPDIR:-/tmp}/pause-control.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/media"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Static files with the CORS header the players' page needs.
python3 - "$port" "$work/media" <<'PY' &
import http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        super().end_headers()
    def log_message(self, *args):
        pass
    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass  # a player that gave up on a request
os.chdir(sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
pids+=($!)
encode() {  # seconds, timestamp offset, further HLS flags
  exec ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$1" -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 \
    -output_ts_offset "$2" -f hls -hls_time 1 -hls_list_size 6 \
    -hls_flags "delete_segments+omit_endlist+program_date_time$3" -hls_segment_type fmp4 \
    -var_stream_map "v:0,agroup:aud a:0,agroup:aud" -master_pl_name master.m3u8 \
    -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$work/media/stream_%v/seg-%d.m4s" \
    "$work/media/stream_%v/index.m3u8"
}
first=40
(encode "$first" 0 "") &
pids+=($!)
first_encoder=$!
url="http://127.0.0.1:$port/master.m3u8"
cat >"$work/cases.json" <<JSON
{"cases": [
 {"name": "ffmpeg's live fMP4 master across a $pause s pause", "player": "shaka", "url": "$url",
  "live": true, "discontinuity": true},
 {"name": "ffmpeg's live fMP4 master across a $pause s pause, program date times ignored", "player": "shaka",
  "url": "$url", "live": true, "discontinuity": true,
  "shakaConfig": {"manifest": {"hls": {"ignoreManifestProgramDateTime": true}}}},
 {"name": "ffmpeg's live fMP4 master across a $pause s pause", "player": "hls.js", "url": "$url",
  "live": true, "discontinuity": true}
]}
JSON
sleep 8  # a few segments before the players start
node "$here/run.mjs" "$work/cases.json" &
pids+=($!)
players=$!
wait "$first_encoder" || true
echo "pause_control: the encoder paused"
sleep "$pause"
(encode 60 $((first + pause)) "+append_list+discont_start") &
pids+=($!)
echo "pause_control: the encoder resumed with a discontinuity"
status=0
wait "$players" || status=$?
exit "$status"
