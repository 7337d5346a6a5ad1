#!/usr/bin/env bash
# Builds the player URL grammar's libFuzzer target with clang (address and
# undefined-behaviour sanitizers) and runs it for a while on a corpus seeded from
# edgecast/fuzz/seeds.
#   scripts/fuzz-url.sh [seconds] [extra libFuzzer arguments...]
# Crashing inputs are written to build-fuzz/url-artifacts/; the corpus grows in
# build-fuzz/url-corpus/ from run to run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${CC:-clang-14}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" \
  -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target url_fuzz -j "${JOBS:-3}"

corpus="$build/url-corpus"
artifacts="$build/url-artifacts"
mkdir -p "$corpus" "$artifacts"
cp -n "$root"/edgecast/fuzz/seeds/* "$corpus/"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/edgecast/fuzz/url_fuzz" "$corpus" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
  -artifact_prefix="$artifacts/" -dict="$root/edgecast/fuzz/url.dict" -print_final_stats=1 "$@"
