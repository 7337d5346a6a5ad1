#!/usr/bin/env bash
# Builds the MP4 layer's libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it for a while on a corpus seeded from the fMP4 fixtures.
#   scripts/fuzz-mp4.sh [seconds] [extra libFuzzer arguments...]
# Crashing inputs are written to build-fuzz/mp4-artifacts/; the corpus grows in
# build-fuzz/mp4-corpus/ from run to run.
set -euo pipefail
seconds=${1:-60}
shift || true

. "$(dirname "$0")/fuzz-common.sh"
fuzz_build mp4_fuzz

corpus="$build/mp4-corpus"
artifacts="$build/mp4-artifacts"
mkdir -p "$corpus" "$artifacts"
for dir in "$root"/tests/fixtures/*/; do
  [ -f "$dir/init.mp4" ] || continue
  name=$(basename "$dir")
  cp -n "$dir/init.mp4" "$corpus/$name-init.mp4"
  # The init segment with its first fragment, as the storage server returns them.
  [ -f "$dir/seg-0.m4s" ] && cat "$dir/init.mp4" "$dir/seg-0.m4s" > "$corpus/$name-init-seg0.mp4"
done

# Hand-made segments with the less common forms (QuickTime sound descriptions, protected
# entries, several tracks and runs per fragment).
cp -n "$root"/mp4/fuzz/seeds/* "$corpus/"

"$build/mp4/fuzz/mp4_fuzz" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -dict="$root/mp4/fuzz/mp4.dict" -print_final_stats=1 "$@"
