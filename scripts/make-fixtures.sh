#!/usr/bin/env bash
# Makes the small test media under tests/fixtures/ from synthetic sources only
# (ffmpeg's testsrc2 pictures and sine tones). The results are committed; this
# script documents how they were made and remakes them when needed.
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures
mkdir -p "$out"
ff="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"
vsrc="-f lavfi -i testsrc2=size=320x180:rate=25:duration=3"
asrc="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3"
bitexact="-flags:v +bitexact -flags:a +bitexact -map_metadata -1"

# MPEG-TS, H.264 + AAC, PCR on the video PID, 1 s GOP.
$ff $vsrc $asrc -c:v libx264 -profile:v high -preset veryfast -b:v 200k -g 25 -keyint_min 25 \
  -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2 $bitexact \
  -metadata service_name=VexaTest -metadata service_provider=Vexa \
  -mpegts_service_id 1 -mpegts_pmt_start_pid 4096 -mpegts_start_pid 256 \
  -f mpegts "$out/h264_aac.ts"

# Fragmented MP4 per track: an init segment plus one fragment per second.
frag() { # name, then encoder arguments
  local name=$1; shift
  local dir="$out/$name"
  rm -rf "$dir"; mkdir -p "$dir"
  $ff "$@" $bitexact -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 \
    -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$dir/seg-%d.m4s" \
    -hls_flags independent_segments "$dir/index.m3u8"
  rm -f "$dir/index.m3u8"
}
venc="-preset veryfast -b:v 150k -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p"
frag h264_baseline $vsrc -map 0:v -c:v libx264 -profile:v baseline $venc
frag h264_high     $vsrc -map 0:v -c:v libx264 -profile:v high $venc
frag hevc          $vsrc -map 0:v -c:v libx265 -tag:v hvc1 -x265-params log-level=error:keyint=25:min-keyint=25:scenecut=0 -preset veryfast -b:v 150k -pix_fmt yuv420p
frag aac_lc        -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -map 0:a -c:a aac -b:a 64k -ac 2
frag ac3           -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -map 0:a -c:a ac3 -b:a 96k -ac 2

# A small WebVTT subtitle.
cat > "$out/subtitles.vtt" <<'VTT'
WEBVTT

00:00:00.000 --> 00:00:01.000
First line

00:00:01.000 --> 00:00:02.500
Second line
VTT

# The init segment (ftyp, moov) of a subtitle track: the WebVTT above as 3GPP timed text
# ('tx3g' under an 'sbtl' handler) in fragmented MP4. What a storage keeps for the fragments
# of such a track is subtitle text, which the tests write themselves.
mkdir -p "$out/subtitles"
$ff -i "$out/subtitles.vtt" -map 0:s -c:s mov_text -flags +bitexact -map_metadata -1 \
  -metadata:s:s:0 language=eng -f mp4 -movflags +frag_keyframe+empty_moov+default_base_moof \
  "$out/subtitles/whole.mp4"
python3 - "$out/subtitles/whole.mp4" "$out/subtitles/init.mp4" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
end = 0
while end < len(data):
    size, kind = struct.unpack(">I4s", data[end:end + 8])
    end += size
    if kind == b"moov":
        break
open(sys.argv[2], "wb").write(data[:end])
PY
rm -f "$out/subtitles/whole.mp4"

# One H.264 IDR picture (SPS, PPS, SEI, IDR slice) as Annex-B, for the preview decoder.
mkdir -p "$out/preview"
$ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -c:v libx264 -profile:v high -preset veryfast \
  -x264-params threads=1 -pix_fmt yuv420p -flags:v +bitexact -bsf:v h264_metadata=aud=remove \
  -f h264 "$out/preview/idr_320x240.h264"

du -sh "$out"
