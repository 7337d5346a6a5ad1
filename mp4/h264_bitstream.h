#pragma once
// The bit-level pieces of H.264 and HEVC NAL units that readers of parameter sets and
// slice headers share: the payload without emulation-prevention bytes, Exp-Golomb codes,
// and the H.264 sequence parameter set.
//
//   mp4::Result<mp4::AvcSps> sps = mp4::parseAvcSps(nal);   // NAL header byte first
//   if (sps) use(sps->width, sps->height, sps->log2MaxFrameNum);
//
//   const mp4::Rbsp rbsp = mp4::removeEmulationPrevention(nal.subspan(2));  // HEVC: 2-byte header
//   mp4::ExpGolombReader bits(rbsp.bytes);
//   uint32_t id = bits.ue();
//   if (bits.failed()) ...;   // read past the end, or a code longer than 32 bits
//
// Pure format code: errors are values, nothing is logged.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "mp4/byte_reader.h"
#include "mp4/error.h"

namespace mp4 {

// A NAL unit's payload with every emulation-prevention byte (the 03 of 00 00 03) taken
// out, and for each byte kept its index in the payload as stored, so that a position
// found in the clean bytes can be told in stored bytes.
struct Rbsp {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> stored;  // index in the stored payload of bytes[i]
};

// Unescapes `payload` (the NAL unit after its header) up to `limit` clean bytes.
Rbsp removeEmulationPrevention(std::span<const uint8_t> payload,
                               size_t limit = std::numeric_limits<size_t>::max());

// Exp-Golomb and fixed-width fields over a bit reader. A read past the end, a code of
// more than 31 leading zeros or fail() leave the reader failed: that read and every one
// after it give 0 and failed() stays true, so a caller may read a whole structure and
// check once.
class ExpGolombReader {
 public:
  explicit ExpGolombReader(std::span<const uint8_t> data) : bits(data) {}

  uint32_t u(unsigned count) { return bits.read(count); }  // up to 32 bits; 0 bits read as 0
  bool flag() { return bits.read(1) != 0; }
  uint32_t ue();  // 0 .. 2^32 - 2
  int32_t se();   // -(2^31 - 1) .. 2^31 - 1
  void skip(size_t count) { bits.skip(count); }
  void fail() { bits.skip(bits.bitsLeft() + 1); }

  bool failed() const { return bits.failed(); }
  size_t bitPosition() const { return bits.bitPosition(); }

 private:
  BitReader bits;
};

// What readers of an H.264 stream take from a sequence parameter set.
struct AvcSps {
  uint8_t profile = 0;          // profile_idc
  uint8_t constraintFlags = 0;  // the byte between profile and level, as the codec string shows it
  uint8_t level = 0;            // level_idc
  uint32_t id = 0;              // 0 .. 31
  uint32_t chromaFormat = 1;    // chroma_format_idc, 0 .. 3
  bool separateColourPlane = false;
  uint32_t log2MaxFrameNum = 4;  // 4 .. 16
  uint32_t pocType = 0;          // 0 .. 2
  uint32_t log2MaxPocLsb = 4;    // 4 .. 16, for POC type 0
  bool deltaPicOrderAlwaysZero = false;
  bool frameMbsOnly = true;
  uint64_t widthInMbs = 0;
  uint64_t heightInMapUnits = 0;  // macroblocks, or pairs of macroblocks in field-capable streams
  uint32_t width = 0;             // pixels, inside the cropping window
  uint32_t height = 0;

  uint64_t picSizeInMapUnits() const { return widthInMbs * heightInMapUnits; }
};

// Reads an SPS NAL unit (type 7), header byte first, emulation-prevention bytes as stored,
// up to its cropping window. Refused (Corrupt) when it is cut short or a value lies outside
// the range the syntax allows: an id past 31, frame_num or POC LSB of more than 16 bits,
// a POC type past 2, a POC cycle of more than 255 frames, a chroma format past 3, a
// scaling-list delta outside -128..127, a cropping window as large as the picture, or a
// cropped picture wider or higher than 32 bits of pixels. Another NAL type is Unsupported.
Result<AvcSps> parseAvcSps(std::span<const uint8_t> nal);

}  // namespace mp4
