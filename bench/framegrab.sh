#!/usr/bin/env bash
# JPEG previews: libframegrab.so's convert on a one-sample H.264 MP4, next to ffmpeg decoding
# the same file and writing one JPEG (-frames:v 1), at 720p and 1080p. Alternating rounds;
# prints the median of the paired per-preview ratios (ffmpeg time / ours).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
driver=$build/bench/framegrab_driver
library=$build/lib/libframegrab.so
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count=20
. "$root/bench/lib/rounds.sh"
rounds_init "$tmp"

# ffmpeg_side <size> <round>: `count` ffmpeg runs, seconds per preview.
ffmpeg_side() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$count"); do
    ffmpeg -hide_banner -loglevel error -y -i "$tmp/$1.mp4" -frames:v 1 -q:v 1 "$tmp/ref.jpg"
  done
  end=$(date +%s%N)
  round_value "ffmpeg/$1" "$2" "$(awk -v a="$start" -v z="$end" -v n="$count" 'BEGIN { print (z - a) / 1e9 / n }')"
}
project_side() { round_value "project/$1" "$2" "$("$driver" "$library" "$tmp/$1.mp4" "$count")"; }
sizes=(1280x720 1920x1080)
for size in "${sizes[@]}"; do
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 1 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -movflags +faststart "$tmp/$size.mp4"
done
for r in $(seq "$rounds"); do
  for size in "${sizes[@]}"; do
    if project_first "$r"; then project_side "$size" "$r"; ffmpeg_side "$size" "$r"
    else ffmpeg_side "$size" "$r"; project_side "$size" "$r"; fi
  done
done
for size in "${sizes[@]}"; do
  rounds_pair time "project/$size" "ffmpeg/$size" "$size preview: libframegrab convert vs ffmpeg -frames:v 1 (a process per preview), ms per preview" ms 1000
done
rounds_report
