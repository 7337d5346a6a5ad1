// libFuzzer target for the description of a raw transport stream (codec strings and picture
// size for a master playlist): the input is read as a piece of a transport stream, and its
// bytes also as an H.264 and an HEVC sequence parameter set NAL unit. A description names
// its codecs or nothing, and a picture size is whole or not known.
#include <cstddef>
#include <cstdint>
#include <span>

#include "edgecast/src/muxer/ts_stream_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> input(bytes, size);
  const edgecast::muxer::TsStreamInfo info = edgecast::muxer::describeTransportStream(input);
  if ((info.width == 0) != (info.height == 0)) __builtin_trap();
  if (info.codecs.empty() && info.width != 0) __builtin_trap();
  for (const auto& codec : info.codecs) {
    if (codec.empty()) __builtin_trap();
  }
  edgecast::muxer::VideoParameters avc, hevc;
  if (edgecast::muxer::readAvcSps(input, avc) && (avc.codec.empty() || avc.width == 0 || avc.height == 0)) __builtin_trap();
  if (edgecast::muxer::readHevcSps(input, hevc) && (hevc.codec.empty() || hevc.width == 0 || hevc.height == 0)) __builtin_trap();
  return 0;
}
