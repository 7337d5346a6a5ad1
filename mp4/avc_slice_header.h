#pragma once
// Finds where an H.264 slice header ends, so that encryption that must leave it in
// the clear ('cbcs') knows how many bytes of a slice NAL unit to skip. Reads the
// parameter sets it needs (SPS, PPS) from the decoder configuration and from NAL
// units met in the stream, which replace earlier ones with the same id.
//
//   mp4::AvcSliceHeaderReader slices;
//   for (auto& sps : avcConfig.sequenceParameterSets) slices.addParameterSet(sps);
//   for (auto& pps : avcConfig.pictureParameterSets) slices.addParameterSet(pps);
//   auto size = slices.headerSize(nal);   // bytes of `nal` up to the end of the slice header
//
// A NAL unit is given without its length prefix, starting with the NAL header byte;
// sizes count its bytes as stored, emulation-prevention bytes included.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "mp4/error.h"
#include "mp4/h264_bitstream.h"

namespace mp4 {

class AvcSliceHeaderReader {
 public:
  // Takes an SPS (type 7) or PPS (type 8); other NAL units are ignored. False when the
  // parameter set cannot be read (it is then not used).
  bool addParameterSet(std::span<const uint8_t> nal);

  // The bytes from the NAL header up to and including the last byte that holds slice
  // header bits, for NAL unit types 1 and 5. Fails for other types, for a slice whose
  // parameter sets are unknown and for a header that runs past the NAL unit.
  Result<size_t> headerSize(std::span<const uint8_t> nal) const;

 private:
  Result<size_t> headerSizeWithin(std::span<const uint8_t> nal, size_t limit) const;

  struct Pps {
    uint32_t spsId = 0;
    bool entropyCodingMode = false;
    bool bottomFieldPicOrderPresent = false;
    uint32_t numSliceGroups = 1;
    uint32_t sliceGroupMapType = 0;
    uint32_t sliceGroupChangeRate = 1;
    uint32_t numRefIdxL0Default = 1;
    uint32_t numRefIdxL1Default = 1;
    bool weightedPred = false;
    uint32_t weightedBipredIdc = 0;
    bool deblockingFilterControlPresent = false;
    bool redundantPicCntPresent = false;
  };
  std::map<uint32_t, AvcSps> sps;
  std::map<uint32_t, Pps> pps;
};

}  // namespace mp4
