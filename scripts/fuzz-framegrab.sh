#!/usr/bin/env bash
# Builds the preview decoder's libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it on a corpus seeded with one-sample MP4s of the test picture.
#   scripts/fuzz-framegrab.sh [seconds] [extra libFuzzer arguments...]
# Crashing inputs are written to build-fuzz/framegrab-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${CC:-clang-14}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" \
  -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target framegrab_fuzz -j "${JOBS:-3}"

corpus="$build/framegrab-corpus"
artifacts="$build/framegrab-artifacts"
mkdir -p "$corpus" "$artifacts"
fixture="$root/tests/fixtures/preview/idr_320x240.h264"
[ -f "$corpus/faststart.mp4" ] ||
  ffmpeg -v error -y -f h264 -i "$fixture" -c copy -movflags +faststart "$corpus/faststart.mp4"
[ -f "$corpus/moov-last.mp4" ] || ffmpeg -v error -y -f h264 -i "$fixture" -c copy "$corpus/moov-last.mp4"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/framegrab/fuzz/framegrab_fuzz" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=1 "$@"
