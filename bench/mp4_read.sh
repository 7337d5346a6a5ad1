#!/usr/bin/env bash
# MP4 reading layer: the sample table of a 60 s fragmented MP4 (init segment + one
# moof/mdat per second) read from memory, next to ffprobe -show_packets on the same file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bench/mp4_read_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -map 0:v -map 1:a \
  -c:v libx264 -preset ultrafast -g 25 -b:v 2M -c:a aac -b:a 96k \
  -movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 "$tmp/in.mp4"

ours=$("$bin" "$tmp/in.mp4" 20 | tee "$tmp/ours.txt" | tail -1)
head -n -1 "$tmp/ours.txt"
best=1e9
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  ffprobe -v error -show_entries packet=pts,dts,size,pos,flags -of csv "$tmp/in.mp4" >/dev/null
  t1=$(date +%s.%N)
  best=$(awk -v a="$t0" -v z="$t1" -v b="$best" 'BEGIN { d = z - a; print (d < b) ? d : b }')
done
awk -v o="$ours" -v f="$best" 'BEGIN {
  printf "project fragment read:      %.6f s\n", o
  printf "ffprobe -show_packets:      %.6f s\n", f
  printf "ratio ffprobe/project:      %.1f\n", f / o
}'
