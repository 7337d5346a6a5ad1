#!/usr/bin/env bash
# JPEG previews: libframegrab.so's convert on a one-sample H.264 MP4, next to ffmpeg decoding
# the same file and writing one JPEG (-frames:v 1), at 720p and 1080p. Five alternating
# rounds; prints the median of the paired per-preview ratios (ffmpeg time / ours).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
driver=$build/bench/framegrab_driver
library=$build/lib/libframegrab.so
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count=20
rounds=5

# shellcheck source=bench/lib/timing.sh
. "$root/bench/lib/timing.sh"

for size in 1280x720 1920x1080; do
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 1 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -movflags +faststart "$tmp/$size.mp4"
  : > "$tmp/ratios"
  : > "$tmp/ours"
  : > "$tmp/ffmpeg"
  for _ in $(seq "$rounds"); do
    ours=$("$driver" "$library" "$tmp/$size.mp4" "$count")
    t0=$(now)
    for _ in $(seq "$count"); do
      ffmpeg -hide_banner -loglevel error -y -i "$tmp/$size.mp4" -frames:v 1 -q:v 1 "$tmp/ref.jpg"
    done
    t1=$(now)
    theirs=$(awk -v a="$t0" -v z="$t1" -v n="$count" 'BEGIN { print (z - a) / n }')
    echo "$ours" >> "$tmp/ours"
    echo "$theirs" >> "$tmp/ffmpeg"
    awk -v o="$ours" -v f="$theirs" 'BEGIN { print f / o }' >> "$tmp/ratios"
  done
  awk -v s="$size" -v o="$(median < "$tmp/ours")" -v f="$(median < "$tmp/ffmpeg")" -v r="$(median < "$tmp/ratios")" 'BEGIN {
    printf "%-9s libframegrab %.2f ms/preview (%.0f/s), ffmpeg -frames:v 1 %.2f ms/preview (%.0f/s), median ratio ffmpeg/project %.2f\n",
           s, o * 1000, 1 / o, f * 1000, 1 / f, r
  }'
done
