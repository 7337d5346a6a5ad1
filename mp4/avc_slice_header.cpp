/*
 * Finds how many bytes at the start of an H.264 slice NAL unit its slice header takes up.
 * Parameter sets go in first through addParameterSet, which stores them by id; headerSize then
 * follows the slice's PPS id to a PPS and that PPS's id to an SPS. A header states no length of
 * its own, so its fields are read in stream order, mostly just to move past them, and the final
 * bit position is turned back into a count of stored bytes. A PPS may be added before its SPS,
 * since the link between them is followed only when a slice is read.
 */
#include "mp4/avc_slice_header.h"

#include <string>
#include <vector>

#include "mp4/h264_bitstream.h"

namespace mp4 {
namespace {

// Smallest number of bits with 2^bits >= v: 5 gives 3, 8 gives 3, and 0 or 1 gives 0. The cap of
// 63 keeps the shift within 64 bits.
uint32_t ceilLog2(uint64_t v) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < v && bits < 63) ++bits;
  return bits;
}

}  // namespace

bool AvcSliceHeaderReader::addParameterSet(std::span<const uint8_t> nal) {
  if (nal.empty()) return false;
  const unsigned type = nal[0] & 0x1F;
  if (type == 7) {
    const Result<AvcSps> parsed = parseAvcSps(nal);
    if (!parsed) return false;
    // A later set with the same id replaces the earlier one, so sets must be added in the order in
    // which they take effect.
    sps[parsed->id] = *parsed;
    return true;
  }
  if (type == 8) {
    // Emulation prevention bytes are not part of any field and must go before bits are read; the
    // NAL header byte is skipped.
    const Rbsp rbsp = removeEmulationPrevention(nal.subspan(1));
    ExpGolombReader b(rbsp.bytes);
    Pps p;
    const uint32_t id = b.ue();
    p.spsId = b.ue();
    p.entropyCodingMode = b.flag();
    p.bottomFieldPicOrderPresent = b.flag();
    p.numSliceGroups = b.ue() + 1;
    if (p.numSliceGroups > 8) return false;
    if (p.numSliceGroups > 1) {
      p.sliceGroupMapType = b.ue();
      if (p.sliceGroupMapType == 0) {
        for (uint32_t i = 0; i < p.numSliceGroups; ++i) b.ue();
      } else if (p.sliceGroupMapType == 2) {
        // Type 2 has a pair of corners for each group but the last: 3 groups read 4 values.
        for (uint32_t i = 0; i + 1 < p.numSliceGroups; ++i) {
          b.ue();
          b.ue();
        }
      } else if (p.sliceGroupMapType >= 3 && p.sliceGroupMapType <= 5) {
        b.flag();
        p.sliceGroupChangeRate = b.ue() + 1;
      } else if (p.sliceGroupMapType == 6) {
        const uint32_t units = b.ue() + 1;
        const uint32_t bits = ceilLog2(p.numSliceGroups);
        // Each map unit names its group in just enough bits, 2 for 3 groups. Stopping on failure
        // keeps a huge count in a short PPS from running on.
        for (uint32_t i = 0; i < units && !b.failed(); ++i) b.u(bits);
      }
    }
    p.numRefIdxL0Default = b.ue() + 1;
    p.numRefIdxL1Default = b.ue() + 1;
    p.weightedPred = b.flag();
    p.weightedBipredIdc = b.u(2);
    b.se();    // pic_init_qp
    b.se();    // pic_init_qs
    b.se();    // chroma_qp_index_offset
    p.deblockingFilterControlPresent = b.flag();
    b.flag();  // constrained intra prediction
    p.redundantPicCntPresent = b.flag();
    // Nothing is stored until the reads and ranges are checked, so a bad PPS leaves an earlier one
    // with its id in place. Any later PPS fields are left unread, as the slice header's layout
    // does not depend on them.
    if (b.failed() || id > 255 || p.spsId > 31 || p.numRefIdxL0Default > 32 || p.numRefIdxL1Default > 32) {
      return false;
    }
    pps[id] = p;
    return true;
  }
  return false;
}

Result<size_t> AvcSliceHeaderReader::headerSize(std::span<const uint8_t> nal) const {
  // Slice headers are short: most are read from the first bytes, long ones again from more.
  auto size = headerSizeWithin(nal, 256);
  // Only a header that ran out of bytes is tried again. A unit of 257 bytes or fewer, the header
  // byte plus 256, was already seen whole.
  if (!size && size.error().code == ErrorCode::Truncated && nal.size() > 257) size = headerSizeWithin(nal, 4096);
  // No further retry follows, so callers get Corrupt in place of Truncated.
  if (!size && size.error().code == ErrorCode::Truncated) {
    return makeError(ErrorCode::Corrupt, size.error().message);
  }
  return size;
}

Result<size_t> AvcSliceHeaderReader::headerSizeWithin(std::span<const uint8_t> nal, size_t limit) const {
  auto fail = [](const std::string& what) { return makeError(ErrorCode::Corrupt, "slice header: " + what); };
  if (nal.empty()) return fail("empty NAL unit");
  const unsigned type = nal[0] & 0x1F;
  const unsigned refIdc = (nal[0] >> 5) & 3;
  if (type != 1 && type != 5) return makeError(ErrorCode::Unsupported, "slice header: NAL unit type " + std::to_string(type));
  const Rbsp rbsp = removeEmulationPrevention(nal.subspan(1), limit);
  ExpGolombReader b(rbsp.bytes);
  b.ue();  // first_mb_in_slice
  const uint32_t sliceType = b.ue() % 5;
  const uint32_t ppsId = b.ue();
  auto p = pps.find(ppsId);
  if (b.failed()) return fail("cut short");
  if (p == pps.end()) return fail("unknown picture parameter set " + std::to_string(ppsId));
  auto s = sps.find(p->second.spsId);
  if (s == sps.end()) return fail("unknown sequence parameter set " + std::to_string(p->second.spsId));
  const AvcSps& sp = s->second;
  const Pps& pp = p->second;
  const bool isP = sliceType == 0, isB = sliceType == 1, isI = sliceType == 2, isSp = sliceType == 3,
             isSi = sliceType == 4;

  if (sp.separateColourPlane) b.u(2);
  b.u(sp.log2MaxFrameNum);
  bool field = false;
  if (!sp.frameMbsOnly) {
    field = b.flag();
    if (field) b.flag();
  }
  if (type == 5) b.ue();  // idr_pic_id
  if (sp.pocType == 0) {
    b.u(sp.log2MaxPocLsb);
    if (pp.bottomFieldPicOrderPresent && !field) b.se();
  } else if (sp.pocType == 1 && !sp.deltaPicOrderAlwaysZero) {
    b.se();
    if (pp.bottomFieldPicOrderPresent && !field) b.se();
  }
  if (pp.redundantPicCntPresent) b.ue();
  if (isB) b.flag();  // direct_spatial_mv_pred
  // The PPS gives default reference counts that a slice may override. They must be right, because
  // they decide how many weight entries are read below.
  uint32_t refL0 = pp.numRefIdxL0Default;
  uint32_t refL1 = pp.numRefIdxL1Default;
  if (isP || isSp || isB) {
    if (b.flag()) {
      refL0 = b.ue() + 1;
      if (isB) refL1 = b.ue() + 1;
    }
  }
  if (refL0 > 32 || refL1 > 32) return fail("too many reference indexes");
  // Reads pairs of an operation and its value until operation 3. The guard bounds the loop if that
  // end mark never comes.
  auto listModification = [&]() {
    if (!b.flag()) return;
    for (int guard = 0; guard < 100 && !b.failed(); ++guard) {
      const uint32_t idc = b.ue();
      if (idc == 3) return;
      b.ue();  // abs_diff_pic_num_minus1 or long_term_pic_num
    }
  };
  if (!isI && !isSi) listModification();
  if (isB) listModification();
  if ((pp.weightedPred && (isP || isSp)) || (pp.weightedBipredIdc == 1 && isB)) {
    // Separately coded colour planes are each coded like monochrome, so their slices carry no
    // chroma weights.
    const uint32_t chromaArrayType = sp.separateColourPlane ? 0 : sp.chromaFormat;
    b.ue();
    if (chromaArrayType != 0) b.ue();
    auto weights = [&](uint32_t count) {
      for (uint32_t i = 0; i < count && !b.failed(); ++i) {
        if (b.flag()) {
          b.se();
          b.se();
        }
        if (chromaArrayType != 0 && b.flag()) {
          // A weight and an offset for each of the two chroma components.
          for (int j = 0; j < 4; ++j) b.se();
        }
      }
    };
    weights(refL0);
    if (isB) weights(refL1);
  }
  // Reference marking is present only in units used for reference: two flags for an IDR slice,
  // otherwise an optional list of operations ended by 0. Operation 3 has two values, one read by
  // each of the two tests that name it.
  if (refIdc != 0) {
    if (type == 5) {
      b.flag();
      b.flag();
    } else if (b.flag()) {
      for (int guard = 0; guard < 100 && !b.failed(); ++guard) {
        const uint32_t op = b.ue();
        if (op == 0) break;
        if (op == 1 || op == 3) b.ue();
        if (op == 2) b.ue();
        if (op == 3 || op == 6) b.ue();
        if (op == 4) b.ue();
      }
    }
  }
  if (pp.entropyCodingMode && !isI && !isSi) b.ue();  // cabac_init_idc
  b.se();                                             // slice_qp_delta
  if (isSp || isSi) {
    if (isSp) b.flag();
    b.se();
  }
  if (pp.deblockingFilterControlPresent) {
    // The value 1 turns the deblocking filter off, and then no offsets follow.
    if (b.ue() != 1) {
      b.se();
      b.se();
    }
  }
  if (pp.numSliceGroups > 1 && pp.sliceGroupMapType >= 3 && pp.sliceGroupMapType <= 5) {
    b.u(ceilLog2(sp.picSizeInMapUnits() / pp.sliceGroupChangeRate + 1));
  }
  if (b.failed()) return makeError(ErrorCode::Truncated, "slice header: runs past the NAL unit");
  const size_t bits = b.bitPosition();
  if (bits == 0) return size_t{1};
  const size_t lastByte = (bits - 1) / 8;  // index in the payload of the byte holding the last header bit
  // With 17 header bits, lastByte is 2. If one emulation prevention byte was removed before it,
  // its stored index is 3 and the result is 5: the NAL header byte, three payload bytes and the
  // removed one. The last byte counted may also hold the first bits of slice data.
  return size_t{rbsp.stored[lastByte]} + 2;  // stored index in the payload, plus the header byte
}

}  // namespace mp4
