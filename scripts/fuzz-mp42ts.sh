#!/usr/bin/env bash
# Builds the muxers' libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it for a while on a corpus seeded from the fMP4 fixtures (a video
# track, "--audio--", an audio track).
#   scripts/fuzz-mp42ts.sh [seconds] [extra libFuzzer arguments...]
# Crashing inputs are written to build-fuzz/mp42ts-artifacts/; the corpus grows in
# build-fuzz/mp42ts-corpus/ from run to run.
set -euo pipefail
seconds=${1:-60}
shift || true

. "$(dirname "$0")/fuzz-common.sh"
fuzz_build mp42ts_fuzz

corpus="$build/mp42ts-corpus"
artifacts="$build/mp42ts-artifacts"
mkdir -p "$corpus" "$artifacts"
fx="$root/tests/fixtures"
seed() { # name, video fixture or "", audio fixture or "", segment
  local out="$corpus/seed-$1"
  [ -e "$out" ] && return
  {
    if [ -n "$2" ]; then cat "$fx/$2/init.mp4" "$fx/$2/seg-$4.m4s"; fi
    printf -- '--audio--'
    if [ -n "$3" ]; then cat "$fx/$3/init.mp4" "$fx/$3/seg-$4.m4s"; fi
  } > "$out"
}
seed h264-aac h264_high aac_lc 1
seed hevc-ac3 hevc ac3 2
seed video h264_baseline "" 0
seed audio "" aac_lc 3

"$build/edgecast/fuzz/mp42ts_fuzz" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$@"
