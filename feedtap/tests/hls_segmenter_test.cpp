// Segment cuts and drift correction of the segmenter, on synthetic PCR times.
#include "feedtap/src/hls/hls_segmenter.h"

#include <gtest/gtest.h>

#include <vector>

namespace feedtap {

namespace {

struct Cut {
  long start;
  unsigned long duration;
  std::vector<uint8_t> bytes;
};

struct Recorder {
  std::vector<Cut> cuts;
  hls::HlsSegmenter segmenter{[this](long start, unsigned long duration, std::vector<uint8_t>&& b) {
    cuts.push_back({start, duration, b});
  }};
};

constexpr long kT0 = 1700000000000;

TEST(HlsSegmenter, FirstTimeOnlySetsStart) {
  Recorder r;
  const uint8_t bytes[3] = {1, 2, 3};
  r.segmenter.append(bytes, 3);
  r.segmenter.onTime(kT0);
  EXPECT_TRUE(r.cuts.empty());
  EXPECT_EQ(r.segmenter.getStart(), kT0);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 3u);
}

TEST(HlsSegmenter, CutsAtFirstPcrPastTargetWithTheGatheredBytes) {
  Recorder r;
  uint8_t n = 0;
  // A PCR every 40 ms, one byte before each.
  for (long t = kT0; t <= kT0 + 10080; t += 40) {
    r.segmenter.append(&n, 1);
    ++n;
    r.segmenter.onTime(t);
  }
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].start, kT0);
  EXPECT_EQ(r.cuts[0].duration, 10040u);
  // The segment ends with the byte appended before the PCR that closed it.
  ASSERT_EQ(r.cuts[0].bytes.size(), 252u);
  EXPECT_EQ(r.cuts[0].bytes.front(), 0);
  EXPECT_EQ(r.cuts[0].bytes.back(), static_cast<uint8_t>(251));
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 10040);
  EXPECT_EQ(r.segmenter.getCorrection(), -40);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 1u);  // the byte after the cut
}

TEST(HlsSegmenter, DriftCorrectionWorkedExample) {
  Recorder r;
  long t = kT0;
  r.segmenter.onTime(t);
  r.segmenter.onTime(t += 10040);
  EXPECT_EQ(r.segmenter.getCorrection(), -40);
  r.segmenter.onTime(t += 9950);  // below the threshold of 9960
  EXPECT_EQ(r.cuts.size(), 1u);
  r.segmenter.onTime(t += 30);  // elapsed 9980
  ASSERT_EQ(r.cuts.size(), 2u);
  EXPECT_EQ(r.cuts[1].duration, 9980u);
  EXPECT_EQ(r.segmenter.getCorrection(), -20);
}

TEST(HlsSegmenter, StallPullsCorrectionBackOneTargetPerCut) {
  Recorder r;
  long t = kT0;
  r.segmenter.onTime(t);
  r.segmenter.onTime(t += 50000);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 50000u);
  EXPECT_EQ(r.segmenter.getCorrection(), -30000);
  r.segmenter.onTime(t += 40);  // threshold -20000: cuts at once
  EXPECT_EQ(r.segmenter.getCorrection(), -10040);
  r.segmenter.onTime(t += 40);  // threshold -40
  EXPECT_EQ(r.segmenter.getCorrection(), -80);
  ASSERT_EQ(r.cuts.size(), 3u);
  r.segmenter.onTime(t += 40);  // back near the target
  EXPECT_EQ(r.cuts.size(), 3u);
}

TEST(HlsSegmenter, SameTimeTwiceNeverCutsAZeroLengthSegment) {
  Recorder r;
  long t = kT0;
  r.segmenter.onTime(t);
  r.segmenter.onTime(t += 50000);
  r.segmenter.onTime(t += 40);  // threshold now -10040 + ...
  const size_t cuts = r.cuts.size();
  const uint8_t b = 7;
  r.segmenter.append(&b, 1);
  r.segmenter.onTime(t);  // same time again, negative threshold
  EXPECT_EQ(r.cuts.size(), cuts);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 1u);  // nothing lost
  for (const auto& c : r.cuts) EXPECT_GT(c.duration, 0u);
}

TEST(HlsSegmenter, BackwardsClockRestartsTheSegmentInsteadOfAHugeDuration) {
  Recorder r;
  const uint8_t b = 1;
  r.segmenter.onTime(kT0);
  r.segmenter.append(&b, 1);
  r.segmenter.onTime(kT0 - 5000);  // re-anchored backwards
  EXPECT_TRUE(r.cuts.empty());
  EXPECT_EQ(r.segmenter.getStart(), kT0 - 5000);
  r.segmenter.append(&b, 1);
  r.segmenter.onTime(kT0 - 5000 + 10001);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].start, kT0 - 5000);
  EXPECT_EQ(r.cuts[0].duration, 10001u);
  EXPECT_EQ(r.cuts[0].bytes.size(), 2u);  // the bytes before the step are kept
}

TEST(HlsSegmenter, TargetChangeAppliesToTheOpenSegment) {
  Recorder r;
  r.segmenter.onTime(kT0);
  r.segmenter.setTargetDuration(2);
  r.segmenter.onTime(kT0 + 2000);
  EXPECT_TRUE(r.cuts.empty());
  r.segmenter.onTime(kT0 + 2040);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 2040u);
  EXPECT_EQ(r.segmenter.getCorrection(), -40);
}

TEST(HlsSegmenter, OverLongSegmentIsDropped) {
  Recorder r;
  r.segmenter.setTargetDuration(1);  // limit 8000000 bytes
  std::vector<uint8_t> chunk(4000000, 0x47);
  r.segmenter.append(chunk.data(), chunk.size());
  r.segmenter.append(chunk.data(), chunk.size());
  EXPECT_EQ(r.segmenter.getBufferedSize(), 8000000u);  // at the limit, kept
  const uint8_t b = 1;
  r.segmenter.append(&b, 1);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 0u);
  r.segmenter.onTime(kT0);
  r.segmenter.append(&b, 1);
  r.segmenter.onTime(kT0 + 1001);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].bytes.size(), 1u);  // only what followed the overflow
}

TEST(HlsSegmenter, CutWithoutCallbackStillMovesOn) {
  hls::HlsSegmenter segmenter(nullptr);
  const uint8_t b = 1;
  segmenter.onTime(kT0);
  segmenter.append(&b, 1);
  segmenter.onTime(kT0 + 10001);
  EXPECT_EQ(segmenter.getStart(), kT0 + 10001);
  EXPECT_EQ(segmenter.getBufferedSize(), 0u);
  EXPECT_EQ(segmenter.getCorrection(), -1);
}

}  // namespace

}  // namespace feedtap
