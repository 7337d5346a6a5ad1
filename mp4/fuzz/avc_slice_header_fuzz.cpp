// libFuzzer target for the H.264 bitstream readers of the MP4 layer, as 'cbcs' encryption
// drives them: the input is a list of NAL units, each after a 16-bit big-endian length (the
// last one runs to the end of the input). Parameter sets go to the slice header reader,
// slices ask it where their header ends; every NAL unit is also unescaped and read as an
// SPS. A slice header ends inside its NAL unit, and an SPS that reads holds values its
// syntax allows.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mp4/avc_slice_header.h"
#include "mp4/h264_bitstream.h"

namespace {

void checkUnescaped(std::span<const uint8_t> payload) {
  const mp4::Rbsp rbsp = mp4::removeEmulationPrevention(payload);
  if (rbsp.bytes.size() != rbsp.stored.size() || rbsp.bytes.size() > payload.size()) __builtin_trap();
  for (size_t i = 0; i < rbsp.bytes.size(); ++i) {
    if (rbsp.stored[i] >= payload.size() || payload[rbsp.stored[i]] != rbsp.bytes[i]) __builtin_trap();
    if (i > 0 && rbsp.stored[i] <= rbsp.stored[i - 1]) __builtin_trap();
  }
  // Exp-Golomb codes until the reader fails: each read that succeeds takes at least a bit.
  mp4::ExpGolombReader bits(rbsp.bytes);
  size_t reads = 0;
  while (!bits.failed()) {
    const size_t before = bits.bitPosition();
    if (reads++ % 2 == 0) {
      bits.ue();
    } else {
      bits.se();
    }
    if (!bits.failed() && bits.bitPosition() <= before) __builtin_trap();
    if (bits.bitPosition() > rbsp.bytes.size() * 8) __builtin_trap();
  }
}

void checkSps(std::span<const uint8_t> nal) {
  const mp4::Result<mp4::AvcSps> sps = mp4::parseAvcSps(nal);
  if (!sps) return;
  if (sps->id > 31 || sps->chromaFormat > 3 || sps->pocType > 2 || sps->log2MaxFrameNum < 4 ||
      sps->log2MaxFrameNum > 16 || sps->log2MaxPocLsb < 4 || sps->log2MaxPocLsb > 16 || sps->width == 0 ||
      sps->height == 0 || sps->widthInMbs == 0 || sps->heightInMapUnits == 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::span<const uint8_t> input(bytes, size);
  mp4::AvcSliceHeaderReader slices;
  while (!input.empty()) {
    size_t length = input.size();
    if (input.size() >= 2) {
      length = (size_t{input[0]} << 8) | input[1];
      input = input.subspan(2);
      if (length > input.size()) length = input.size();
    }
    const std::span<const uint8_t> nal = input.first(length);
    input = input.subspan(length);
    if (nal.empty()) continue;
    checkUnescaped(nal.subspan(1));
    checkSps(nal);
    const unsigned type = nal[0] & 0x1F;
    if (type == 7 || type == 8) {
      slices.addParameterSet(nal);
    } else if (type == 1 || type == 5) {
      const mp4::Result<size_t> header = slices.headerSize(nal);
      if (header && (*header == 0 || *header > nal.size())) __builtin_trap();
    }
  }
  return 0;
}
