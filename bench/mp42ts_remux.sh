#!/usr/bin/env bash
# fMP4 -> MPEG-TS remux: the project's muxer as a program (read both tracks, mux, write the
# TS) next to `ffmpeg -c copy -f mpegts` on the same two files (30 s of 1080p H.264 at
# 5 Mbit/s and 48 kHz AAC, one fragment per second). The two alternate; each pair gives a
# ratio of wall times and one of CPU times (user + system), and the medians of the paired
# ratios are reported (goal: >= 2). On a loaded machine the wall times mostly measure the
# wait for a CPU; the CPU-time ratio is then the steadier figure.
#
# ffmpeg as a program also pays for its start and its output file, so the seconds inside
# the project's mux() are paired with libavformat remuxing the same inputs in-process into
# memory (bench/libav_remux_reference.cpp), too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bench/mp42ts_bench
reference=$build/bench/libav_remux_reference
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
BENCH_ROUNDS=${BENCH_ROUNDS:-7}
. "$root/bench/lib/rounds.sh"
rounds_init "$tmp"

frag="-movflags +frag_keyframe+empty_moov+default_base_moof -f mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 \
  -c:v libx264 -preset ultrafast -g 25 -b:v 5M -maxrate 5M -bufsize 5M $frag "$tmp/video.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 \
  -c:a aac -b:a 128k $frag "$tmp/audio.mp4"
bytes=$(( $(stat -c %s "$tmp/video.mp4") + $(stat -c %s "$tmp/audio.mp4") ))

# timed <series> <round> <command...>: runs the command, records <series>:wall and
# <series>:cpu (user + system) in seconds.
timed() {
  local series=$1 round=$2 wall user sys
  shift 2
  local TIMEFORMAT='%R %U %S'
  { time "$@" > /dev/null; } 2> "$tmp/time.raw"
  read -r wall user sys < "$tmp/time.raw"
  round_value "$series:wall" "$round" "$wall"
  round_value "$series:cpu" "$round" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}
project_side() {
  timed project "$1" "$bin" "$tmp/video.mp4" "$tmp/audio.mp4" "$tmp/ours.ts"
  round_value project:inside "$1" "$("$bin" "$tmp/video.mp4" "$tmp/audio.mp4" "$tmp/ours.ts" | cut -d' ' -f3)"
}
reference_side() {
  [ -x "$reference" ] || return 0
  round_value libav:inside "$1" "$("$reference" "$tmp/video.mp4" "$tmp/audio.mp4" | cut -d' ' -f2)"
}
ffmpeg_side() {
  timed ffmpeg "$1" ffmpeg -hide_banner -loglevel error -y -i "$tmp/video.mp4" -i "$tmp/audio.mp4" \
    -map 0 -map 1 -c copy -f mpegts "$tmp/ffmpeg.ts"
}
for r in $(seq "$rounds"); do
  if project_first "$r"; then project_side "$r"; ffmpeg_side "$r"; reference_side "$r"
  else reference_side "$r"; ffmpeg_side "$r"; project_side "$r"; fi
done
echo "input: $bytes bytes (goal: ratio >= 2)"
rounds_pair time project:wall ffmpeg:wall "remux, wall time: project vs ffmpeg -c copy -f mpegts, s" s
rounds_pair time project:cpu ffmpeg:cpu "remux, CPU time (user + system): project vs ffmpeg -c copy -f mpegts, s" s
[ -x "$reference" ] && rounds_pair time project:inside libav:inside \
  "remux in-process: project mux() vs libavformat remux into memory, s" s
rounds_report
