#!/usr/bin/env bash
# fMP4 -> MPEG-TS remux: the project's muxer as a program (read both tracks, mux, write the
# TS) next to `ffmpeg -c copy -f mpegts` on the same two files (30 s of 1080p H.264 at
# 5 Mbit/s and 48 kHz AAC, one fragment per second). The two alternate; each pair gives a
# ratio of wall times, and the median of the paired ratios is reported (goal: >= 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bench/mp42ts_bench
rounds=${ROUNDS:-7}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=bench/lib/timing.sh
. "$root/bench/lib/timing.sh"

frag="-movflags +frag_keyframe+empty_moov+default_base_moof -f mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 \
  -c:v libx264 -preset ultrafast -g 25 -b:v 5M -maxrate 5M -bufsize 5M $frag "$tmp/video.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 \
  -c:a aac -b:a 128k $frag "$tmp/audio.mp4"
bytes=$(( $(stat -c %s "$tmp/video.mp4") + $(stat -c %s "$tmp/audio.mp4") ))

ratios=()
for i in $(seq "$rounds"); do
  t0=$(now); "$bin" "$tmp/video.mp4" "$tmp/audio.mp4" "$tmp/ours.ts" > "$tmp/ours.txt"; t1=$(now)
  ffmpeg -hide_banner -loglevel error -y -i "$tmp/video.mp4" -i "$tmp/audio.mp4" -map 0 -map 1 \
    -c copy -f mpegts "$tmp/ffmpeg.ts"; t2=$(now)
  ours=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  theirs=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
  mux=$(awk '{ print $3 }' "$tmp/ours.txt")
  ratio=$(awk -v o="$ours" -v t="$theirs" 'BEGIN { print t / o }')
  ratios+=("$ratio")
  awk -v n="$bytes" -v o="$ours" -v t="$theirs" -v m="$mux" -v r="$ratio" -v i="$i" 'BEGIN {
    printf "round %d: project %.1f MB/s (mux() alone %.1f MB/s), ffmpeg %.1f MB/s, ratio %.2f\n",
           i, n / o / 1e6, n / m / 1e6, n / t / 1e6, r }'
done
median=$(printf '%s\n' "${ratios[@]}" | median)
echo "input: $bytes bytes; median ratio ffmpeg/project wall time over $rounds rounds: $median (goal >= 2)"
