#!/usr/bin/env bash
# Live HLS media playlists: 100 players (keep-alive connections) ask edgecast for the live
# playlist of one resource held by a chunkvault (in memory); nginx serves a static file of
# the same size. edgecast builds the playlist once per new segment or cache lifetime (2 s
# here): concurrent requests during a build join it, the others are answered from the
# resource's playlist cache, so the ratio should stay close to 1. The two alternate over the
# rounds; printed: the medians of requests per second and p99 and of their paired ratios.
#
# Environment: BUILD_DIR (default build), HLS_BENCH_SECONDS (5),
# HLS_BENCH_CONNECTIONS (100), BENCH_ROUNDS (5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
seconds=${HLS_BENCH_SECONDS:-5}
connections=${HLS_BENCH_CONNECTIONS:-100}
edgecast="$build/edgecast/edgecast"
vault="$build/chunkvault/chunkvault"
for p in "$edgecast" "$vault"; do
  [ -x "$p" ] || { echo "edgecast_hls_playlist: $p is missing (build first)" >&2; exit 1; }
done

. "$root/bench/lib/debian-tools.sh"
nginx=$(bench_tool nginx usr/sbin/nginx nginx) || exit 1
. "$root/bench/lib/wrk.sh"

. "$root/bench/lib/services.sh"
bench_scratch "${TMPDIR:-/tmp}" edgecast-hls-playlist
chmod 755 "$work"

. "$root/bench/lib/memory_vault.sh"
. "$root/bench/lib/static_nginx.sh"
. "$root/bench/lib/edgecast_vault.sh"
. "$root/bench/lib/rounds.sh"
rounds_init "$work"
start_memory_vault

# Video and audio tracks of six 2 s fragments each (a live window of four segments).
frag="-movflags +frag_keyframe+empty_moov+default_base_moof -f mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=12 \
  -c:v libx264 -preset ultrafast -g 50 $frag "$work/video.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 \
  -c:a aac -movflags +empty_moov+default_base_moof -frag_duration 2000000 -f mp4 "$work/audio.mp4"
python3 "$root/bench/lib/push_fmp4.py" "$tcp" bench 6 20000 "$work/video.mp4" "$work/audio.mp4" > /dev/null

start_edgecast_on_vault '[{"id": "bench", "segment_count": 4}]'
target="/bench/tracks-v1a2/index.m3u8"
fetch_from_edgecast "$target" "$work/playlist.m3u8" grep -q '^#EXTINF'
serve_copy_with_nginx "$target" "$work/playlist.m3u8"

wrk_alternate edgecast "http://127.0.0.1:$port$target" nginx "http://127.0.0.1:$nginx_port$target" \
  "$connections" "$seconds"

echo "live media playlist of $(grep -c '^#EXTINF' "$work/playlist.m3u8") segments," \
  "$(stat -c %s "$work/playlist.m3u8") bytes, $connections keep-alive connections, ${seconds}s per side and round"
# How the answers came about (access log cache state): builds, joined builds, cache hits.
states() { cat "$work"/edgecast/access.log* 2>/dev/null | grep -c -- " - $1 \[" || true; }
echo "edgecast answers: $(states MISS) built, $(states HMISS) joined a running build, $(states HIT) from the playlist cache"
rounds_pair rate edgecast:rps nginx:rps "requests/s, edgecast live playlist vs nginx static file (goal close to 1)" requests/s
rounds_pair time edgecast:p99 nginx:p99 "p99 latency, edgecast vs nginx (ratio above 1: edgecast lower)" ms
rounds_report
