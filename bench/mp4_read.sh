#!/usr/bin/env bash
# MP4 reading layer: a 60 s fragmented MP4 (init segment + one moof/mdat per second, H.264
# and AAC) read from memory into packets (every sample's timing plus a copy of its bytes),
# next to libavformat's MP4 demuxer doing the same in the same kind of process: memory I/O
# context, avformat_open_input, av_read_frame to the end. Both are in-process so that no
# process start or text output is measured, only the demuxing; both copy the sample bytes
# (av_read_frame does), so the work is the same. The sample tables alone (no bytes) are
# shown too, without a reference. Each side takes the median of 50 reads per round.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bench/mp4_read_bench
[ -x "$bin" ] || { echo "missing $bin (make deps installs libavformat-dev; then build)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$root/bench/lib/rounds.sh"
rounds_init "$tmp"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -map 0:v -map 1:a \
  -c:v libx264 -preset ultrafast -g 25 -b:v 2M -c:a aac -b:a 96k \
  -movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 "$tmp/in.mp4"

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
for r in $(seq "$rounds"); do
  if project_first "$r"; then sides=(project reference); else sides=(reference project); fi
  for side in "${sides[@]}"; do
    "$bin" "$tmp/in.mp4" "$side" 50 > "$tmp/$side.out"
    round_value "$side" "$r" "$(field seconds < "$tmp/$side.out")"
    [ "$side" = reference ] || round_value index "$r" "$(field index_seconds < "$tmp/$side.out")"
  done
  for what in samples bytes; do
    [ "$(field $what < "$tmp/project.out")" = "$(field $what < "$tmp/reference.out")" ] || {
      echo "the two sides read different $what: $(cat "$tmp/project.out") / $(cat "$tmp/reference.out")"
      exit 1
    }
  done
done
echo "$(stat -c %s "$tmp/in.mp4") bytes, $(field samples < "$tmp/project.out") samples"
rounds_pair time project reference "read into packets (timing + copy of the bytes) vs libavformat av_read_frame, ms per file" ms 1000
rounds_show index "sample tables alone (no bytes), ms per file" ms 1000
rounds_report
