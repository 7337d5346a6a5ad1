/*
 * Decodes an H.264 sequence parameter set in three layers: the stored bytes are unescaped, a bit
 * reader turns them into Exp-Golomb values, and parseAvcSps takes the fields in syntax order. A
 * field's position depends on the ones before it, so fields whose value is dropped must still be
 * read. A failed read sticks in the reader and is checked once after the last field, before the
 * picture size is worked out.
 */
#include "mp4/h264_bitstream.h"

#include <string>

namespace mp4 {

// A 3 is dropped when at least two zeros come before it, and the zero count then restarts: 00 00
// 03 00 becomes 00 00 00 with stored indexes 0, 1, 3. The limit counts kept bytes, not stored
// ones.
Rbsp removeEmulationPrevention(std::span<const uint8_t> payload, size_t limit) {
  Rbsp out;
  const size_t reserve = payload.size() < limit ? payload.size() : limit;
  out.bytes.reserve(reserve);
  out.stored.reserve(reserve);
  unsigned zeros = 0;
  for (size_t i = 0; i < payload.size() && out.bytes.size() < limit; ++i) {
    if (zeros >= 2 && payload[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = payload[i] == 0 ? zeros + 1 : 0;
    out.bytes.push_back(payload[i]);
    out.stored.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// Counts zeros up to the first 1 bit, then reads that many suffix bits: 00101 has two zeros and
// the suffix 01, so the value is 4 - 1 + 1 = 4.
uint32_t ExpGolombReader::ue() {
  unsigned zeros = 0;
  while (!bits.failed() && bits.read(1) == 0) {
    if (++zeros > 31) {  // the value would not fit 32 bits
      fail();
      return 0;
    }
  }
  const uint32_t suffix = bits.read(zeros);
  if (bits.failed()) return 0;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
}

int32_t ExpGolombReader::se() {
  // Codes alternate in sign: 1, 2, 3, 4 give 1, -1, 2, -2. Since ue() stops at 2^32 - 2, k + 1
  // cannot wrap.
  const uint32_t k = ue();
  return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool hasChromaFormat(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Reads past one scaling list; false when a delta lies outside delta_scale's range
// (beyond it the running sum would overflow).
bool skipScalingList(ExpGolombReader& bits, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !bits.failed(); ++j) {
    // Once next is 0 the list holds no further deltas, so another read would eat bits of the
    // following field.
    if (next != 0) {
      const int32_t delta = bits.se();
      if (delta < -128 || delta > 127) return false;
      // Adding 256 keeps the sum non-negative before the remainder: from 8, a delta of -10 gives
      // 254, and -8 gives 0, which ends the deltas.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

Result<AvcSps> parseAvcSps(std::span<const uint8_t> nal) {
  auto corrupt = [](const std::string& what) { return makeError(ErrorCode::Corrupt, "SPS: " + what); };
  if (nal.empty() || (nal[0] & 0x1F) != 7) return makeError(ErrorCode::Unsupported, "SPS: not an SPS NAL unit");
  const Rbsp rbsp = removeEmulationPrevention(nal.subspan(1));
  ExpGolombReader bits(rbsp.bytes);
  AvcSps sps;
  sps.profile = static_cast<uint8_t>(bits.u(8));
  sps.constraintFlags = static_cast<uint8_t>(bits.u(8));
  sps.level = static_cast<uint8_t>(bits.u(8));
  sps.id = bits.ue();
  // Other profiles do not carry these fields, and chromaFormat keeps its default of 1.
  if (hasChromaFormat(sps.profile)) {
    sps.chromaFormat = bits.ue();
    if (sps.chromaFormat > 3) return corrupt("chroma format " + std::to_string(sps.chromaFormat));
    if (sps.chromaFormat == 3) sps.separateColourPlane = bits.flag();
    bits.ue();    // bit_depth_luma_minus8
    bits.ue();    // bit_depth_chroma_minus8
    bits.flag();  // qpprime_y_zero_transform_bypass_flag
    if (bits.flag()) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (sps.chromaFormat != 3 ? 8 : 12) && !bits.failed(); ++i) {
        if (bits.flag() && !skipScalingList(bits, i < 6 ? 16 : 64)) {
          return corrupt("scaling list delta out of range");
        }
      }
    }
  }
  sps.log2MaxFrameNum = bits.ue() + 4;  // wraps for the largest codes: caught below
  sps.pocType = bits.ue();
  if (sps.pocType == 0) {
    // For the other POC types the default of 4 stays and passes the range check below.
    sps.log2MaxPocLsb = bits.ue() + 4;
  } else if (sps.pocType == 1) {
    sps.deltaPicOrderAlwaysZero = bits.flag();
    bits.se();  // offset_for_non_ref_pic
    bits.se();  // offset_for_top_to_bottom_field
    const uint32_t cycle = bits.ue();
    // Checked before the loop, since a large code would otherwise ask for billions of reads.
    if (cycle > 255) return corrupt("POC cycle of " + std::to_string(cycle) + " frames");
    for (uint32_t i = 0; i < cycle; ++i) bits.se();
  }
  bits.ue();    // max_num_ref_frames
  bits.flag();  // gaps_in_frame_num_value_allowed_flag
  // Widened before the addition, so that the largest code cannot wrap to 0.
  sps.widthInMbs = uint64_t{bits.ue()} + 1;
  sps.heightInMapUnits = uint64_t{bits.ue()} + 1;
  sps.frameMbsOnly = bits.flag();
  if (!sps.frameMbsOnly) bits.flag();  // mb_adaptive_frame_field_flag
  bits.flag();                         // direct_8x8_inference_flag
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (bits.flag()) {  // frame_cropping_flag
    left = bits.ue();
    right = bits.ue();
    top = bits.ue();
    bottom = bits.ue();
  }
  if (bits.failed()) return corrupt("cut short");
  if (sps.id > 31) return corrupt("id " + std::to_string(sps.id));
  if (sps.log2MaxFrameNum < 4 || sps.log2MaxFrameNum > 16 || sps.log2MaxPocLsb < 4 || sps.log2MaxPocLsb > 16) {
    return corrupt("frame_num or POC counter wider than 16 bits");
  }
  if (sps.pocType > 2) return corrupt("POC type " + std::to_string(sps.pocType));

  const uint32_t arrayType = sps.separateColourPlane ? 0 : sps.chromaFormat;
  const uint64_t cropX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  // Vertical crop offsets count two rows in 4:2:0, and twice that in field-capable streams. With
  // frame macroblocks only, 68 map units are 1088 rows, and a bottom offset of 4 removes 2 * 4,
  // leaving 1080.
  const uint64_t cropY = (sps.frameMbsOnly ? 1 : 2) * (arrayType == 1 ? 2 : 1);
  const uint64_t codedWidth = sps.widthInMbs * 16;
  const uint64_t codedHeight = (sps.frameMbsOnly ? 1 : 2) * sps.heightInMapUnits * 16;
  // This also keeps the subtractions below from wrapping and both sizes above 0.
  if (cropX * (left + right) >= codedWidth || cropY * (top + bottom) >= codedHeight) {
    return corrupt("cropping window as large as the picture");
  }
  const uint64_t width = codedWidth - cropX * (left + right);
  const uint64_t height = codedHeight - cropY * (top + bottom);
  // Sizes in macroblocks reach past 32 bits of pixels: such a picture is not one to read.
  constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();
  if (width > kMaxSize || height > kMaxSize) return corrupt("picture larger than 32 bits of pixels");
  sps.width = static_cast<uint32_t>(width);
  sps.height = static_cast<uint32_t>(height);
  return sps;
}

}  // namespace mp4
