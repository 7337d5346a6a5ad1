#!/usr/bin/env bash
# Common Encryption: MB/s of mp4::encryptCenc per scheme on a 6 s 1080p H.264 fragment
# (init + one moof/mdat, made by ffmpeg), next to `openssl enc` over the same number of
# bytes: AES-128-CTR for 'cenc', AES-128-CBC for 'cbcs'. Five alternating rounds; the
# median of the paired ratios (openssl time / ours) per scheme. 'cbcs' encrypts one
# video block in ten, so it is expected to be faster than whole-buffer CBC.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
driver=$build/bench/cenc_driver
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count=20
rounds=5

# shellcheck source=bench/lib/timing.sh
. "$root/bench/lib/timing.sh"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=6 \
  -c:v libx264 -preset ultrafast -b:v 6M -g 150 -keyint_min 150 -sc_threshold 0 -pix_fmt yuv420p \
  -movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 "$tmp/in.mp4"
bytes=$(stat -c %s "$tmp/in.mp4")
# The reference input: the same bytes `count` times, so one openssl run covers `count` builds.
for _ in $(seq "$count"); do cat "$tmp/in.mp4"; done > "$tmp/repeated"
key=2b7e151628aed2a6abf7158809cf4f3c
iv=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf

for pair in cenc:aes-128-ctr cbcs:aes-128-cbc; do
  scheme=${pair%%:*}
  cipher=${pair#*:}
  : > "$tmp/ratios"; : > "$tmp/ours"; : > "$tmp/openssl"
  for _ in $(seq "$rounds"); do
    ours=$("$driver" "$tmp/in.mp4" "$scheme" "$count" | cut -d' ' -f1)
    t0=$(now)
    openssl enc -"$cipher" -K "$key" -iv "$iv" -in "$tmp/repeated" -out /dev/null
    t1=$(now)
    theirs=$(awk -v a="$t0" -v z="$t1" -v n="$count" 'BEGIN { print (z - a) / n }')
    echo "$ours" >> "$tmp/ours"
    echo "$theirs" >> "$tmp/openssl"
    awk -v o="$ours" -v f="$theirs" 'BEGIN { print f / o }' >> "$tmp/ratios"
  done
  awk -v s="$scheme" -v c="$cipher" -v b="$bytes" -v o="$(median < "$tmp/ours")" -v f="$(median < "$tmp/openssl")" \
      -v r="$(median < "$tmp/ratios")" 'BEGIN {
    printf "%s on %.1f MB: project %.0f MB/s (%.2f ms/fragment), openssl enc -%s %.0f MB/s, median ratio openssl/project %.2f\n",
           s, b / 1e6, b / o / 1e6, o * 1000, c, b / f / 1e6, r
  }'
done
