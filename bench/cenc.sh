#!/usr/bin/env bash
# Common Encryption: MB/s of mp4::encryptCenc per scheme, and of the streaming server's whole
# fMP4 media segment build per form ('cenc', 'cbcs', whole-segment AES-128: encryption, the
# cut behind the init boxes, the body, the record), on a 6 s 1080p H.264 fragment (init + one
# moof/mdat, made by ffmpeg), next to `openssl enc` over the same number of bytes:
# AES-128-CTR for 'cenc', AES-128-CBC for 'cbcs' and AES-128. Alternating rounds; the median
# of the paired ratios (openssl time / ours) per scheme and form. 'cbcs' encrypts one
# video block in ten, so it is expected to be faster than whole-buffer CBC.
#
# The openssl command line pays for its process start and its file input and output, so
# every measure is also paired with OpenSSL in-process (bench/evp_reference.cpp: EVP over
# the same bytes in memory), the speed the encryption itself could reach.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
driver=$build/bench/cenc_driver
segment_driver=$build/bench/fmp4_segment_driver
evp=$build/bench/evp_reference
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count=20
. "$root/bench/lib/rounds.sh"
rounds_init "$tmp"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=6 \
  -c:v libx264 -preset ultrafast -b:v 6M -g 150 -keyint_min 150 -sc_threshold 0 -pix_fmt yuv420p \
  -movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 "$tmp/in.mp4"
bytes=$(stat -c %s "$tmp/in.mp4")
# The reference input: the same bytes `count` times, so one openssl run covers `count` builds.
for _ in $(seq "$count"); do cat "$tmp/in.mp4"; done > "$tmp/repeated"
key=2b7e151628aed2a6abf7158809cf4f3c
iv=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf

# openssl_side <cipher> <series> <round>: one run over the repeated input, seconds per fragment.
openssl_side() {
  local start end
  start=$(date +%s%N)
  openssl enc -"$1" -K "$key" -iv "$iv" -in "$tmp/repeated" -out /dev/null
  end=$(date +%s%N)
  round_value "$2" "$3" "$(awk -v a="$start" -v z="$end" -v n="$count" 'BEGIN { print (z - a) / 1e9 / n }')"
}
# evp_side <ctr|cbc> <series> <round>: OpenSSL in-process, seconds per fragment.
evp_side() {
  round_value "$2" "$3" "$("$evp" "$tmp/in.mp4" "$1" "$count" | cut -d' ' -f1)"
}
# project_side <scheme> <round>: Common Encryption alone (cenc, cbcs) and the segment build
# (cenc, cbcs, aes), seconds per fragment.
project_side() {
  if [ "$1" != aes ]; then round_value "$1" "$2" "$("$driver" "$tmp/in.mp4" "$1" "$count" | cut -d' ' -f1)"; fi
  round_value "segment-$1" "$2" "$("$segment_driver" "$tmp/in.mp4" "$1" "$count" | tail -1 | cut -d' ' -f1)"
}
for r in $(seq "$rounds"); do
  # scheme:cipher:series of the openssl side
  for pair in cenc:aes-128-ctr:aes-128-ctr cbcs:aes-128-cbc:aes-128-cbc aes:aes-128-cbc:openssl-aes; do
    IFS=: read -r scheme cipher series <<< "$pair"
    mode=${cipher#aes-128-}
    if project_first "$r"; then project_side "$scheme" "$r"; openssl_side "$cipher" "$series" "$r"; evp_side "$mode" "evp-$series" "$r"
    else evp_side "$mode" "evp-$series" "$r"; openssl_side "$cipher" "$series" "$r"; project_side "$scheme" "$r"; fi
  done
done
echo "one fragment of $bytes bytes (init + one moof/mdat); openssl over the same bytes $count times"
rounds_pair time cenc aes-128-ctr "cenc (AES-CTR) vs openssl enc -aes-128-ctr, ms per fragment" ms 1000
rounds_pair time cbcs aes-128-cbc "cbcs (1 block in 10 of video, AES-CBC) vs openssl enc -aes-128-cbc, ms per fragment" ms 1000
rounds_pair time segment-cenc aes-128-ctr "'cenc' media segment build vs openssl enc -aes-128-ctr, ms per segment" ms 1000
rounds_pair time segment-cbcs aes-128-cbc "'cbcs' media segment build vs openssl enc -aes-128-cbc, ms per segment" ms 1000
rounds_pair time segment-aes openssl-aes "AES-128 media segment build vs openssl enc -aes-128-cbc, ms per segment" ms 1000
rounds_pair time cenc evp-aes-128-ctr "cenc (AES-CTR) vs OpenSSL AES-128-CTR in-process, ms per fragment" ms 1000
rounds_pair time cbcs evp-aes-128-cbc "cbcs vs OpenSSL AES-128-CBC in-process, ms per fragment" ms 1000
rounds_pair time segment-cenc evp-aes-128-ctr "'cenc' media segment build vs OpenSSL AES-128-CTR in-process, ms per segment" ms 1000
rounds_pair time segment-cbcs evp-aes-128-cbc "'cbcs' media segment build vs OpenSSL AES-128-CBC in-process, ms per segment" ms 1000
rounds_pair time segment-aes evp-openssl-aes "AES-128 media segment build vs OpenSSL AES-128-CBC in-process, ms per segment" ms 1000
rounds_report
