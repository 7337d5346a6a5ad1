#!/usr/bin/env bash
# fMP4 -> MPEG-TS remux: the project's muxer as a program (read both tracks, mux, write the
# TS) next to `ffmpeg -c copy -f mpegts` on the same two files (30 s of 1080p H.264 at
# 5 Mbit/s and 48 kHz AAC, one fragment per second). The two alternate; each pair gives a
# ratio of wall times and one of CPU times (user + system), and the medians of the paired
# ratios are reported (goal: >= 2). On a loaded machine the wall times mostly measure the
# wait for a CPU; the CPU-time ratio is then the steadier figure.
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

# timed <file> <command...>: runs the command, writes "wall cpu" seconds to the file.
timed() {
  local out=$1; shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" > /dev/null; } 2> "$out.raw"
  awk '{ print $1, $2 + $3 }' "$out.raw" > "$out"
}
wall=(); cpu=()
for i in $(seq "$rounds"); do
  timed "$tmp/ours.t" "$bin" "$tmp/video.mp4" "$tmp/audio.mp4" "$tmp/ours.ts"
  timed "$tmp/ffmpeg.t" ffmpeg -hide_banner -loglevel error -y -i "$tmp/video.mp4" -i "$tmp/audio.mp4" \
    -map 0 -map 1 -c copy -f mpegts "$tmp/ffmpeg.ts"
  read -r ow oc < "$tmp/ours.t"
  read -r fw fc < "$tmp/ffmpeg.t"
  wall+=("$(awk -v o="$ow" -v f="$fw" 'BEGIN { print f / o }')")
  cpu+=("$(awk -v o="$oc" -v f="$fc" 'BEGIN { print (o > 0) ? f / o : 0 }')")
  awk -v n="$bytes" -v ow="$ow" -v oc="$oc" -v fw="$fw" -v fc="$fc" -v i="$i" 'BEGIN {
    printf "round %d: project %.1f MB/s wall (%.3f s CPU), ffmpeg %.1f MB/s wall (%.3f s CPU)\n",
           i, n / ow / 1e6, oc, n / fw / 1e6, fc }'
done
echo "input: $bytes bytes, $rounds rounds; median ratio ffmpeg/project: wall $(printf '%s\n' "${wall[@]}" | median)," \
  "CPU $(printf '%s\n' "${cpu[@]}" | median) (goal >= 2)"
