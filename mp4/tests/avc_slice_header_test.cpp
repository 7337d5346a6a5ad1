#include "mp4/avc_slice_header.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "mp4/tests/media_tools.h"

namespace mp4 {
namespace {

// Where each slice header ends, in bits from the NAL header, as ffmpeg's trace_headers
// bitstream filter reports it: the end of the last field before the slice data.
std::vector<size_t> ffmpegSliceHeaderBits(const test::fs::path& file) {
  std::istringstream lines(test::runTool({"ffmpeg", "-nostdin", "-v", "info", "-i", file.string(), "-c", "copy",
                                          "-bsf:v", "trace_headers", "-f", "null", "-"},
                                         nullptr, true));
  std::vector<size_t> ends;
  bool inSlice = false;
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tag = line.find("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    const std::string text = line.substr(line.find("] ", tag) + 2);
    if (text.rfind("Slice Header", 0) == 0) {
      inSlice = true;
      ends.push_back(0);
      continue;
    }
    if (!inSlice) continue;
    std::istringstream fields(text);
    size_t position = 0;
    std::string name, bits;
    if (!(fields >> position >> name >> bits) || name == "cabac_alignment_one_bit") {
      inSlice = name == "cabac_alignment_one_bit" ? false : inSlice;
      if (!std::isdigit(static_cast<unsigned char>(text[0]))) inSlice = false;
      continue;
    }
    ends.back() = std::max(ends.back(), position + bits.size());
  }
  return ends;
}

TEST(AvcSliceHeader, EndsWhereFfmpegSaysForEverySliceOfTheFixtures) {
  test::TempDir tmp;
  for (const char* name : {"h264_high", "h264_baseline"}) {
    SCOPED_TRACE(name);
    const Bytes data = test::fixtureSegment(name, 1);
    test::writeFile(tmp.path() / "in.mp4", data);
    const std::vector<size_t> expected = ffmpegSliceHeaderBits(tmp.path() / "in.mp4");

    const InitSegment init = parseInitSegment(data);
    const AvcConfig& avc = *init.movie->tracks.at(0).sampleEntries.at(0).avc;
    AvcSliceHeaderReader reader;
    for (const Bytes& sps : avc.sequenceParameterSets) EXPECT_TRUE(reader.addParameterSet(sps));
    for (const Bytes& pps : avc.pictureParameterSets) EXPECT_TRUE(reader.addParameterSet(pps));
    auto fragments = readFragments(data, init.movie->trackExtends);
    ASSERT_TRUE(fragments);
    std::vector<size_t> ours;
    std::vector<bool> escaped;
    for (const Sample& s : fragments->at(0).tracks.at(0).samples) {
      size_t pos = s.offset;
      while (pos + 4 <= s.offset + s.size) {
        const size_t len = (size_t{data[pos]} << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3];
        const std::span<const uint8_t> nal(data.data() + pos + 4, len);
        pos += 4 + len;
        const unsigned type = nal[0] & 0x1F;
        if (type != 1 && type != 5) continue;
        auto size = reader.headerSize(nal);
        ASSERT_TRUE(size) << size.error().message;
        ours.push_back(*size);
        bool epb = false;
        for (size_t i = 2; i < *size; ++i) epb = epb || (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3);
        escaped.push_back(epb);
      }
    }
    ASSERT_EQ(ours.size(), expected.size());
    ASSERT_GT(ours.size(), 20u);
    for (size_t i = 0; i < ours.size(); ++i) {
      if (escaped[i]) continue;  // ffmpeg counts bits without emulation-prevention bytes
      EXPECT_EQ(ours[i], (expected[i] + 7) / 8) << "slice " << i;
    }
  }
}

TEST(AvcSliceHeader, CountsEmulationPreventionBytesAndRefusesWhatItCannotRead) {
  // Baseline SPS 0 (frame_num of 4 bits, POC type 2) and PPS 0 (CAVLC, deblocking control).
  AvcSliceHeaderReader reader;
  ASSERT_TRUE(reader.addParameterSet(Bytes{0x67, 66, 0, 30, 0xDA, 0x79}));
  ASSERT_TRUE(reader.addParameterSet(Bytes{0x68, 0xCE, 0x3C, 0x80}));
  // IDR slice: first_mb 0, type 7, pps 0, frame_num, idr_pic_id 0, two flags,
  // slice_qp_delta 0, disable_deblocking 1: 20 bits after the NAL header.
  auto size = reader.headerSize(Bytes{0x65, 0x88, 0x84, 0xA0, 0xFF});
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 4u);

  // SPS 1 with a 16-bit frame_num, PPS 0 pointing at it: frame_num 0 and idr_pic_id
  // 16383 make "00 00 01" in the header, stored as "00 00 03 01".
  AvcSliceHeaderReader escaped;
  ASSERT_TRUE(escaped.addParameterSet(Bytes{0x67, 66, 0, 30, 0x43, 0x5A, 0x79}));
  ASSERT_TRUE(escaped.addParameterSet(Bytes{0x68, 0xA3, 0x8F, 0x20}));
  size = escaped.headerSize(Bytes{0x65, 0x88, 0x80, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0xA0, 0xFF});
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 10u);  // NAL header, 8 header bytes and the emulation-prevention byte

  EXPECT_FALSE(reader.headerSize(Bytes{0x65, 0x88, 0x40, 0xFF}));  // pps 1 is unknown
  EXPECT_FALSE(reader.headerSize(Bytes{0x65, 0x88, 0x84}));       // cut short
  EXPECT_EQ(reader.headerSize(Bytes{0x06, 0x05}).error().code, ErrorCode::Unsupported);  // SEI
  EXPECT_FALSE(reader.addParameterSet(Bytes{0x67, 66}));          // truncated SPS is not kept
}

}  // namespace
}  // namespace mp4
