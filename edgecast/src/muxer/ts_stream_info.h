#pragma once
// What a master playlist says about a raw transport stream resource, read from the stream
// itself: the codec strings of its program (RFC 6381: "avc1.64001F", "hvc1.1.6.L93.B0",
// "mp4a.40.2", ...) from the video's sequence parameter set and the audio's frame headers,
// and the picture size from the sequence parameter set.
//
//   muxer::TsStreamInfo info = muxer::describeTransportStream(segmentBytes);
//   if (!info.codecs.empty()) variant.codecs = info.codecs;
//
// Pure format code: nothing is logged.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace edgecast::muxer {

struct TsStreamInfo {
  // The first video stream's codec, then each distinct audio codec of the program. Empty
  // when a video or audio stream of the program could not be named: a partial list would
  // make players refuse streams they could play.
  std::vector<std::string> codecs;
  uint32_t width = 0;  // 0: not known
  uint32_t height = 0;
};

TsStreamInfo describeTransportStream(std::span<const uint8_t> segment);

// For the tests and for other readers of elementary streams: the codec string and the
// picture size of an H.264 (type 7) or HEVC (type 33) sequence parameter set NAL unit,
// header included, emulation-prevention bytes as in the stream. Nothing when it cannot
// be read.
struct VideoParameters {
  std::string codec;
  uint32_t width = 0;
  uint32_t height = 0;
};
bool readAvcSps(std::span<const uint8_t> nal, VideoParameters& out);
bool readHevcSps(std::span<const uint8_t> nal, VideoParameters& out);

}  // namespace edgecast::muxer
