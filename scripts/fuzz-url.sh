#!/usr/bin/env bash
# Builds the player URL grammar's libFuzzer target with clang (address and
# undefined-behaviour sanitizers) and runs it for a while on a corpus seeded from
# edgecast/fuzz/seeds.
#   scripts/fuzz-url.sh [seconds] [extra libFuzzer arguments...]
# Crashing inputs are written to build-fuzz/url-artifacts/; the corpus grows in
# build-fuzz/url-corpus/ from run to run.
set -euo pipefail
seconds=${1:-60}
shift || true

. "$(dirname "$0")/fuzz-common.sh"
fuzz_build url_fuzz

corpus="$build/url-corpus"
artifacts="$build/url-artifacts"
mkdir -p "$corpus" "$artifacts"
cp -n "$root"/edgecast/fuzz/seeds/* "$corpus/"

"$build/edgecast/fuzz/url_fuzz" "$corpus" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
  -artifact_prefix="$artifacts/" -dict="$root/edgecast/fuzz/url.dict" -print_final_stats=1 "$@"
