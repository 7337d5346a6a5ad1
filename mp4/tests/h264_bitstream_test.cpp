/*
 * Checks the bit-level reading of H.264 parameter sets: Exp-Golomb codes, removal of escape bytes,
 * and the SPS fields up to the cropping window. BitWriter is the writing counterpart of the reader
 * under test. SpsFields describes an SPS, writeSps turns it into a NAL unit through BitWriter, and
 * the tests hand that to both SPS readers and compare what they accept. The last test also uses
 * the escape removal to work out where a cut SPS becomes readable.
 */
#include "mp4/h264_bitstream.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "mp4/avc_slice_header.h"

namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes fields MSB first, the way an encoder does, and wraps them as a NAL unit.
class BitWriter {
 public:
  // Counting i down puts the highest bit first; a count of 0 writes nothing, which ue() relies on
  // for the value 0.
  void u(unsigned count, uint64_t value) {
    for (unsigned i = count; i-- > 0;) bits.push_back(((value >> i) & 1) != 0);
  }
  // Writes value + 1 in binary with one zero in front for each bit after its first. For 5 the code
  // is 110, so length is 2 and the bits are 00110.
  void ue(uint64_t value) {
    const uint64_t code = value + 1;
    unsigned length = 0;
    while ((code >> length) > 1) ++length;
    u(length, 0);
    u(length + 1, code);
  }
  size_t size() const { return bits.size(); }
  // Positive values take the odd codes and the rest the even ones: 1 becomes 1, -1 becomes 2, 2
  // becomes 3, and 0 stays 0.
  void se(int64_t value) { ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value)); }
  // The bits so far, padded with zeros to whole bytes.
  Bytes bytes() const {
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
    }
    return out;
  }
  // Header byte, the bits with the RBSP stop bit, emulation-prevention bytes put in.
  Bytes nal(uint8_t header) {
    // The stop bit is added to the writer's own bits, so this must be the last call on a writer; a
    // second one would add another.
    u(1, 1);
    Bytes out{header};
    unsigned zeros = 0;
    for (uint8_t b : bytes()) {
      // After two zero bytes, a byte of 3 or less gets a 3 in front, so 0 0 1 is stored as 0 0 3
      // 1. The count starts again after the inserted byte.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<bool> bits;
};

TEST(ExpGolombReader, CodesUpToTheirLimits) {
  struct Case {
    std::string name;
    std::function<void(BitWriter&)> write;
    std::function<int64_t(ExpGolombReader&)> read;
    int64_t value;
    bool failed;
  };
  // Both readers are widened to int64_t so that one table can hold 0xFFFFFFFE as well as negative
  // values.
  auto ue = [](ExpGolombReader& r) { return int64_t{r.ue()}; };
  auto se = [](ExpGolombReader& r) { return int64_t{r.se()}; };
  // Codes meant to end early fill whole bytes, because bytes() would otherwise pad them with zeros
  // the reader could use. The cut suffix has 20 zeros and a one, so it needs 20 more bits but
  // finds 3. The 33-bit read has 40 bits to draw on, so it is refused for its width. A failed read
  // is expected to give 0.
  const std::vector<Case> cases = {
      {"ue 0", [](BitWriter& w) { w.ue(0); }, ue, 0, false},
      {"ue 5", [](BitWriter& w) { w.ue(5); }, ue, 5, false},
      {"ue largest: 31 zeros", [](BitWriter& w) { w.ue(0xFFFFFFFEu); }, ue, 0xFFFFFFFEu, false},
      {"ue of 32 zeros", [](BitWriter& w) { w.u(32, 0); w.u(33, 1); }, ue, 0, true},
      {"ue cut in its suffix", [](BitWriter& w) { w.u(20, 0); w.u(1, 1); w.u(3, 0); }, ue, 0, true},
      {"ue of zeros to the end", [](BitWriter& w) { w.u(16, 0); }, ue, 0, true},
      {"ue of nothing", [](BitWriter&) {}, ue, 0, true},
      {"se +1", [](BitWriter& w) { w.ue(1); }, se, 1, false},
      {"se -1", [](BitWriter& w) { w.ue(2); }, se, -1, false},
      {"se largest", [](BitWriter& w) { w.ue(0xFFFFFFFDu); }, se, 2147483647, false},
      {"se smallest", [](BitWriter& w) { w.ue(0xFFFFFFFEu); }, se, -2147483647, false},
      {"u 32", [](BitWriter& w) { w.u(32, 0xDEADBEEF); }, [](ExpGolombReader& r) { return int64_t{r.u(32)}; },
       0xDEADBEEF, false},
      {"u 33 is refused", [](BitWriter& w) { w.u(40, 1); }, [](ExpGolombReader& r) { return int64_t{r.u(33)}; }, 0,
       true},
      {"u 0 reads nothing", [](BitWriter&) {}, [](ExpGolombReader& r) { return int64_t{r.u(0)}; }, 0, false},
      {"a failed reader stays failed", [](BitWriter& w) { w.u(40, 0); w.u(8, 0xFF); },
       [](ExpGolombReader& r) {
         // This runs into more than 31 zeros and fails; the read after it must give 0 as well.
         r.ue();
         return int64_t{r.u(8)};
       },
       0, true},
      {"fail()", [](BitWriter& w) { w.u(8, 0xFF); },
       [](ExpGolombReader& r) {
         // The data is all ones, so the 0 expected below can only come from the failure.
         r.fail();
         return int64_t{r.u(1)};
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.write(w);
    const Bytes data = w.bytes();
    ExpGolombReader r(data);
    EXPECT_EQ(c.read(r), c.value);
    EXPECT_EQ(r.failed(), c.failed);
  }
}

TEST(RemoveEmulationPrevention, DropsEveryEscapeAndTellsWhereTheKeptBytesWere) {
  // positions has one entry for each kept byte, its index in stored. With a limit of 4, the bytes
  // 1 0 0 3 2 5 give 1 0 0 2 from positions 0, 1, 2 and 4.
  struct Case {
    Bytes stored;
    size_t limit;
    Bytes bytes;
    std::vector<uint32_t> positions;
  };
  const size_t all = std::numeric_limits<size_t>::max();
  const std::vector<Case> cases = {
      {{}, all, {}, {}},
      {{0, 0, 3}, all, {0, 0}, {0, 1}},                          // escape as the last byte
      {{3, 0, 0}, all, {3, 0, 0}, {0, 1, 2}},                    // 03 first, zeros last
      {{0, 3, 1}, all, {0, 3, 1}, {0, 1, 2}},                    // one zero is no escape
      {{0, 0, 3, 3}, all, {0, 0, 3}, {0, 1, 3}},                 // the byte after an escape is kept
      {{0, 0, 0, 3, 1}, all, {0, 0, 0, 1}, {0, 1, 2, 4}},        // three zeros
      {{0, 0, 3, 0, 0, 3}, all, {0, 0, 0, 0}, {0, 1, 3, 4}},     // zeros after an escape count anew
      {{0, 0, 3, 0, 3, 0}, all, {0, 0, 0, 3, 0}, {0, 1, 3, 4, 5}},
      {{1, 0, 0, 3, 2, 5}, 3, {1, 0, 0}, {0, 1, 2}},             // the limit counts kept bytes
      {{1, 0, 0, 3, 2, 5}, 4, {1, 0, 0, 2}, {0, 1, 2, 4}},
      {{1, 0, 0, 3, 2, 5}, 0, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Rbsp rbsp = removeEmulationPrevention(cases[i].stored, cases[i].limit);
    EXPECT_EQ(rbsp.bytes, cases[i].bytes);
    EXPECT_EQ(rbsp.stored, cases[i].positions);
  }
}

// The fields of an SPS that the reader checks; the defaults make a Baseline 320x240 one.
struct SpsFields {
  uint8_t profile = 66;
  // The numbers are 64 bits wide so that a case can ask for values beyond what the reader accepts.
  uint64_t id = 0;
  uint64_t chromaFormat = 1;        // written for High profiles only
  std::vector<int64_t> scalingList;  // High: the deltas of the first 4x4 list, when not empty
  uint64_t log2MaxFrameNumMinus4 = 0;
  // Type 2 needs no further fields, which keeps the default SPS short.
  uint64_t pocType = 2;
  uint64_t log2MaxPocLsbMinus4 = 0;
  uint64_t pocCycle = 0;
  // Sizes count macroblocks of 16 pixels less one: 20 * 16 is 320 and 15 * 16 is 240.
  uint64_t widthInMbsMinus1 = 19;
  uint64_t heightInMapUnitsMinus1 = 14;
  // When false, a map unit covers a pair of macroblock rows, so the height doubles and one more
  // flag is written.
  bool frameMbsOnly = true;
  // Counted in crop units, not pixels. With 4:2:0 a unit is 2 pixels across and 2 lines down, or 4
  // lines when frameMbsOnly is false.
  std::array<uint64_t, 4> crop{};  // left, right, top, bottom
};

// `windowEnd`, when given, receives the count of bits (after the header byte, before
// escapes) up to the end of the cropping window.
Bytes writeSps(const SpsFields& f, size_t* windowEnd = nullptr) {
  BitWriter w;
  w.u(8, f.profile);
  w.u(8, 0);   // constraint flags
  w.u(8, 30);  // level
  w.ue(f.id);
  // Only profile 100 gets these fields here; another High profile would need adding to this
  // condition.
  if (f.profile == 100) {
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) w.u(1, 0);
    // Two zeros for the luma and chroma bit depths, meaning 8 bits, and then the transform bypass
    // flag.
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, f.scalingList.empty() ? 0 : 1);
    if (!f.scalingList.empty()) {
      w.u(1, 1);
      // The running scale starts at 8, and reaching 0 modulo 256 ends a list early. The deltas
      // given must avoid that, or the leftover ones would be read as the fields that follow.
      for (int64_t delta : f.scalingList) w.se(delta);
      // The other lists are marked absent: 7 of them, or 11 for 4:4:4.
      for (int i = 1; i < (f.chromaFormat != 3 ? 8 : 12); ++i) w.u(1, 0);
    }
  }
  w.ue(f.log2MaxFrameNumMinus4);
  w.ue(f.pocType);
  if (f.pocType == 0) w.ue(f.log2MaxPocLsbMinus4);
  if (f.pocType == 1) {
    w.u(1, 0);
    w.se(0);
    w.se(0);
    w.ue(f.pocCycle);
    for (uint64_t i = 0; i < f.pocCycle; ++i) w.se(1);
  }
  w.ue(1);    // max_num_ref_frames
  w.u(1, 0);  // gaps
  w.ue(f.widthInMbsMinus1);
  w.ue(f.heightInMapUnitsMinus1);
  w.u(1, f.frameMbsOnly);
  if (!f.frameMbsOnly) w.u(1, 0);
  w.u(1, 1);  // direct_8x8_inference_flag
  // A window of four zeros is left out altogether, so only the flag is written for it.
  const bool cropped = f.crop != std::array<uint64_t, 4>{};
  w.u(1, cropped);
  if (cropped) {
    for (uint64_t c : f.crop) w.ue(c);
  }
  // Taken before nal() adds the stop bit and the escapes. Without a window it marks the end of the
  // cropping flag.
  if (windowEnd) *windowEnd = w.size();
  w.u(1, 0);  // no VUI
  return w.nal(0x67);
}

// What the SPS reader takes and what it refuses, by the readers of both paths: the
// description of a raw stream (through parseAvcSps) and the slice header reader of
// 'cbcs' encryption (addParameterSet).
TEST(AvcSps, ReadsWhatTheSyntaxAllowsAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::function<void(SpsFields&)> set;
    bool read;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  const uint64_t max = 0xFFFFFFFEu;  // the largest Exp-Golomb value
  const std::vector<Case> cases = {
      {"baseline", [](SpsFields&) {}, true, 320, 240},
      {"1080 lines cropped from 1088", [](SpsFields& f) {
         // 68 rows of 16 make 1088 lines, and 4 units of 2 lines take off 8.
         f.widthInMbsMinus1 = 119;
         f.heightInMapUnitsMinus1 = 67;
         f.crop = {0, 0, 0, 4};
       }, true, 1920, 1080},
      {"field pairs, cropped in frame lines", [](SpsFields& f) {
         // 34 map units of 32 lines make 1088; 2 units of 4 lines leave 1080. Across, one unit of
         // 2 pixels on each side leaves 316 of 320.
         f.frameMbsOnly = false;
         f.heightInMapUnitsMinus1 = 33;
         f.crop = {1, 1, 0, 2};
       }, true, 316, 1080},
      {"4:4:4 crops by single pixels", [](SpsFields& f) {
         // Without chroma subsampling a unit is one pixel: 320 - 3 is 317 and 240 - 7 is 233.
         f.profile = 100;
         f.chromaFormat = 3;
         f.crop = {1, 2, 3, 4};
       }, true, 317, 233},
      {"id 31", [](SpsFields& f) { f.id = 31; }, true, 320, 240},
      {"id 32", [](SpsFields& f) { f.id = 32; }, false},
      {"id of 32 bits", [&](SpsFields& f) { f.id = max; }, false},
      {"frame_num of 16 bits", [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 12; }, true, 320, 240},
      {"frame_num of 17 bits", [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 13; }, false},
      {"frame_num size wrapping past 32 bits", [&](SpsFields& f) { f.log2MaxFrameNumMinus4 = max; }, false},
      {"POC LSB of 17 bits", [](SpsFields& f) {
         f.pocType = 0;
         f.log2MaxPocLsbMinus4 = 13;
       }, false},
      {"POC type 3", [](SpsFields& f) { f.pocType = 3; }, false},
      {"POC cycle of 255", [](SpsFields& f) {
         f.pocType = 1;
         f.pocCycle = 255;
       }, true, 320, 240},
      {"POC cycle of 256", [](SpsFields& f) {
         f.pocType = 1;
         f.pocCycle = 256;
       }, false},
      {"chroma format 4", [](SpsFields& f) {
         f.profile = 100;
         f.chromaFormat = 4;
       }, false},
      {"scaling delta 127", [](SpsFields& f) {
         f.profile = 100;
         // All 16 deltas are written. The first moves the scale from 8 to 135, and the zeros after
         // it keep it there, so the list does not end early.
         f.scalingList.assign(16, 0);
         f.scalingList[0] = 127;
       }, true, 320, 240},
      {"scaling delta -128", [](SpsFields& f) {
         f.profile = 100;
         f.scalingList.assign(16, 0);
         f.scalingList[0] = -128;
       }, true, 320, 240},
      {"scaling delta 128", [](SpsFields& f) {
         f.profile = 100;
         f.scalingList.assign(16, 0);
         f.scalingList[0] = 128;
       }, false},
      {"scaling delta -129", [](SpsFields& f) {
         f.profile = 100;
         f.scalingList.assign(16, 0);
         f.scalingList[0] = -129;
       }, false},
      {"scaling delta 2^31 - 1", [](SpsFields& f) {
         f.profile = 100;
         f.scalingList.assign(16, 0);
         f.scalingList[0] = 2147483647;
       }, false},
      {"crop leaving 2 pixels", [](SpsFields& f) { f.crop = {0, 159, 0, 0}; }, true, 2, 240},
      {"crop as wide as the picture", [](SpsFields& f) { f.crop = {80, 80, 0, 0}; }, false},
      {"crop as high as the picture", [](SpsFields& f) { f.crop = {0, 0, 120, 0}; }, false},
      {"crop past 32 bits", [&](SpsFields& f) { f.crop = {max, max, 0, 0}; }, false},
      {"2^32 pixels wide", [](SpsFields& f) { f.widthInMbsMinus1 = (uint64_t{1} << 28) - 1; }, false},
      {"2^32 pixels cropped to 2^32 - 2", [](SpsFields& f) {
         // 2^28 macroblocks are 2^32 pixels, one more than 32 bits can hold. One crop unit takes
         // off 2, and the result fits, so the limit applies to the cropped size.
         f.widthInMbsMinus1 = (uint64_t{1} << 28) - 1;
         f.crop = {0, 1, 0, 0};
       }, true, 0xFFFFFFFEu, 240},
      {"2^32 + 1920 pixels wide", [](SpsFields& f) { f.widthInMbsMinus1 = (uint64_t{1} << 28) + 119; }, false},
      {"field pairs 2^32 lines high", [](SpsFields& f) {
         f.frameMbsOnly = false;
         // 2^27 map units of 32 lines make 2^32 lines, so the doubling for field pairs has to be
         // part of the range check.
         f.heightInMapUnitsMinus1 = (uint64_t{1} << 27) - 1;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsFields fields;
    c.set(fields);
    const Bytes nal = writeSps(fields);
    const Result<AvcSps> sps = parseAvcSps(nal);
    EXPECT_EQ(sps.ok(), c.read) << sps.error().message;
    if (sps && c.read) {
      EXPECT_EQ(sps->id, fields.id);
      EXPECT_EQ(sps->width, c.width);
      EXPECT_EQ(sps->height, c.height);
    }
    // A new reader for each case keeps a parameter set from an earlier one out of the result. Both
    // paths must agree on every NAL unit.
    AvcSliceHeaderReader slices;
    EXPECT_EQ(slices.addParameterSet(nal), c.read);
  }
}

// Every prefix of an SPS that ends before its cropping window is refused; from the byte
// that holds the window's last bit on, the prefix reads as the whole.
TEST(AvcSps, CutBeforeItsCroppingWindowIsRefused) {
  SpsFields high;  // with a 4x4 scaling list
  high.profile = 100;
  high.scalingList.assign(16, 1);
  high.widthInMbsMinus1 = 119;
  high.heightInMapUnitsMinus1 = 67;
  high.crop = {0, 0, 0, 4};
  SpsFields escaped;  // long runs of zero bits: escapes in the stored bytes
  // The code for this value holds runs of 20 and 19 zero bits, long enough to give zero bytes that
  // need escapes.
  escaped.heightInMapUnitsMinus1 = 0x100000;
  escaped.crop = {0, 0, 0, 0x100000};
  const std::vector<std::pair<SpsFields, bool>> cases = {{SpsFields{}, false}, {high, false}, {escaped, true}};
  for (const auto& [fields, hasEscapes] : cases) {
    size_t windowEnd = 0;
    const Bytes nal = writeSps(fields, &windowEnd);
    const Result<AvcSps> whole = parseAvcSps(nal);
    ASSERT_TRUE(whole) << whole.error().message;
    // The header byte is left out because windowEnd counts from the byte after it.
    const Rbsp rbsp = removeEmulationPrevention(std::span<const uint8_t>(nal).subspan(1));
    // Finds the byte with the window's last bit, maps it to its stored position, then adds one for
    // the header and one to turn an index into a length. The default SPS has windowEnd 52, so the
    // bit is in byte 6 and the shortest readable prefix is 8 bytes.
    const size_t shortest = 1 + rbsp.stored.at((windowEnd - 1) / 8) + 1;
    // Removal shortens the data only if there were escapes, so this confirms that the third case
    // really has some and the others none.
    ASSERT_EQ(rbsp.bytes.size() != nal.size() - 1, hasEscapes);
    // Size 0 is included, so an empty span must be refused with an error as well.
    for (size_t size = 0; size <= nal.size(); ++size) {
      SCOPED_TRACE("prefix of " + std::to_string(size) + " of " + std::to_string(nal.size()) + " bytes");
      const Result<AvcSps> cut = parseAvcSps(std::span<const uint8_t>(nal).first(size));
      ASSERT_EQ(cut.ok(), size >= shortest) << cut.error().message;
      if (cut) {
        EXPECT_EQ(cut->width, whole->width);
        EXPECT_EQ(cut->height, whole->height);
      }
    }
  }
}

}  // namespace
}  // namespace mp4
