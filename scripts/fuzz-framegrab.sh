#!/usr/bin/env bash
# Builds the preview decoder's libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it on a corpus seeded with one-sample MP4s of the test picture.
#   scripts/fuzz-framegrab.sh [seconds] [extra libFuzzer arguments...]
# Crashing inputs are written to build-fuzz/framegrab-artifacts/.
set -euo pipefail
seconds=${1:-60}
shift || true

. "$(dirname "$0")/fuzz-common.sh"
fuzz_build framegrab_fuzz

corpus="$build/framegrab-corpus"
artifacts="$build/framegrab-artifacts"
mkdir -p "$corpus" "$artifacts"
fixture="$root/tests/fixtures/preview/idr_320x240.h264"
[ -f "$corpus/faststart.mp4" ] ||
  ffmpeg -v error -y -f h264 -i "$fixture" -c copy -movflags +faststart "$corpus/faststart.mp4"
[ -f "$corpus/moov-last.mp4" ] || ffmpeg -v error -y -f h264 -i "$fixture" -c copy "$corpus/moov-last.mp4"

"$build/framegrab/fuzz/framegrab_fuzz" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=1 "$@"
