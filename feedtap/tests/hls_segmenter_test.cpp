// Segment cuts, drift correction and breaks in the time line of the segmenter, on
// synthetic PCR times and PES starts.
#include "feedtap/src/hls/hls_segmenter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace feedtap {

namespace {

using Packet = hls::HlsSegmenter::Packet;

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
  uint8_t next = 0;

  // One packet (one byte here): announced, then appended.
  void packet(const Packet& p) {
    segmenter.beforePacket(p);
    segmenter.append(&next, 1);
    ++next;
  }
  void pcr(long t) { packet({t, false, false, false}); }
  size_t cutBytes() const {
    return std::accumulate(cuts.begin(), cuts.end(), size_t{0},
                           [](size_t n, const Cut& c) { return n + c.bytes.size(); });
  }
};

constexpr long kT0 = 1700000000000;

TEST(HlsSegmenter, FirstTimeOnlySetsStart) {
  Recorder r;
  const uint8_t bytes[3] = {1, 2, 3};
  r.segmenter.append(bytes, 3);
  r.segmenter.beforePacket({kT0});
  EXPECT_TRUE(r.cuts.empty());
  EXPECT_EQ(r.segmenter.getStart(), kT0);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 3u);
}

TEST(HlsSegmenter, WithoutAMainStreamCutsBeforeThePcrPacketPastTarget) {
  Recorder r;
  // A PCR packet every 40 ms.
  for (long t = kT0; t <= kT0 + 10080; t += 40) r.pcr(t);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].start, kT0);
  EXPECT_EQ(r.cuts[0].duration, 10040u);
  // The segment ends just before the PCR packet that closed it, which opens the next one.
  ASSERT_EQ(r.cuts[0].bytes.size(), 251u);
  EXPECT_EQ(r.cuts[0].bytes.front(), 0);
  EXPECT_EQ(r.cuts[0].bytes.back(), static_cast<uint8_t>(250));
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 10040);
  EXPECT_EQ(r.segmenter.getCorrection(), -40);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 2u);
}

TEST(HlsSegmenter, DriftCorrectionWorkedExample) {
  Recorder r;
  long t = kT0;
  r.pcr(t);
  r.pcr(t += 960);
  r.pcr(t += 9080);  // 10040: cut
  EXPECT_EQ(r.segmenter.getCorrection(), -40);
  r.pcr(t += 990);
  r.pcr(t += 8960);  // 9950, below the threshold of 9960
  EXPECT_EQ(r.cuts.size(), 1u);
  r.pcr(t += 30);  // elapsed 9980
  ASSERT_EQ(r.cuts.size(), 2u);
  EXPECT_EQ(r.cuts[1].duration, 9980u);
  EXPECT_EQ(r.segmenter.getCorrection(), -20);
}

// A main stream with a frame every 40 ms, the first packet of each frame carrying the PCR,
// a keyframe every `gop` frames (the first frame is one).
std::vector<Cut> framesWithGop(int target, int gop, int frames) {
  Recorder r;
  r.segmenter.setTargetDuration(target);
  r.segmenter.setCutAtBoundaries(true);
  for (int f = 0; f < frames; ++f) {
    r.packet({kT0 + f * 40L, false, true, f % gop == 0});
    r.segmenter.append(&r.next, 1);  // the rest of the frame
  }
  return r.cuts;
}

TEST(HlsSegmenter, CutsBeforeKeyframesWhenOneComesWithinOneMoreTarget) {
  struct Case {
    int target, gop;
    unsigned long duration;  // of every segment
  } cases[] = {
      {1, 25, 1000},  // a keyframe on each target
      {1, 50, 2000},  // a GOP twice the target: every segment waits for the keyframe
      {2, 60, 2400},  // the first keyframe past the threshold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target) + " gop " + std::to_string(c.gop));
    auto cuts = framesWithGop(c.target, c.gop, 500);
    ASSERT_GE(cuts.size(), 3u);
    size_t offset = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].duration, c.duration) << i;
      // Every segment opens with a keyframe: two bytes per frame, the first its start.
      EXPECT_EQ(offset % 2, 0u);
      EXPECT_EQ(offset / 2 % c.gop, 0u) << i;
      offset += cuts[i].bytes.size();
      if (i > 0) {
        EXPECT_EQ(cuts[i].start, cuts[i - 1].start + static_cast<long>(cuts[i - 1].duration));
      }
    }
  }
}

TEST(HlsSegmenter, WithoutAKeyframeWithinOneMoreTargetCutsBeforeAFrame) {
  auto cuts = framesWithGop(1, 1000, 200);
  ASSERT_GE(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].duration, 2040u);  // the first frame past twice the target
  for (const auto& c : cuts) EXPECT_EQ(c.bytes.size() % 2, 0u);  // whole frames
}

TEST(HlsSegmenter, AGapClosesTheSegmentAtTheLastPcrBeforeIt) {
  for (bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "flagged by the converter" : "a plain gap");
    Recorder r;
    r.segmenter.setTargetDuration(2);
    long t = kT0;
    for (; t <= kT0 + 1900; t += 40) r.pcr(t);
    t -= 40;  // the last PCR before the silence
    const long after = t + (flagged ? 500 : 15000);
    r.packet({after, flagged, false, false});
    ASSERT_EQ(r.cuts.size(), 1u);
    EXPECT_EQ(r.cuts[0].start, kT0);
    EXPECT_EQ(r.cuts[0].duration, static_cast<unsigned long>(t - kT0));
    EXPECT_EQ(r.cuts[0].bytes.size(), 48u);  // everything before the packet after the gap
    EXPECT_EQ(r.segmenter.getStart(), after);
    EXPECT_EQ(r.segmenter.getCorrection(), 0);
    // The next segment is an ordinary one from there.
    for (long u = after + 40; u <= after + 2100; u += 40) r.pcr(u);
    ASSERT_EQ(r.cuts.size(), 2u);
    EXPECT_EQ(r.cuts[1].start, after);
    EXPECT_EQ(r.cuts[1].duration, 2040u);
  }
}

TEST(HlsSegmenter, OnlyTheSegmentAfterABreakSaysItFollowsOne) {
  std::vector<bool> follows;
  hls::HlsSegmenter* self = nullptr;
  hls::HlsSegmenter segmenter([&](long, unsigned long, std::vector<uint8_t>&&) {
    follows.push_back(self->segmentFollowsBreak());
  });
  self = &segmenter;
  segmenter.setTargetDuration(1);
  const uint8_t byte = 0;
  auto pcr = [&](long t, bool discontinuity = false) {
    segmenter.beforePacket({t, discontinuity, false, false});
    segmenter.append(&byte, 1);
  };
  long t = kT0;
  for (; t <= kT0 + 2100; t += 40) pcr(t);          // two ordinary segments
  const long restart = t + 500;
  pcr(restart, true);                                 // the source restarted: closes the third
  for (t = restart + 40; t <= restart + 2100; t += 40) pcr(t);
  const long hole = t - 40 + 3000;
  pcr(hole);                                          // input lost for 3 s: closes the sixth
  for (t = hole + 40; t <= hole + 1100; t += 40) pcr(t);
  segmenter.finish();
  // The segment after the hole goes on in the same time line.
  EXPECT_EQ(follows, (std::vector<bool>{false, false, false, true, false, false, false, false}));
}

TEST(HlsSegmenter, BreakRightAfterACutKeepsTheBytesForTheNextSegment) {
  Recorder r;
  r.segmenter.setTargetDuration(1);
  for (long t = kT0; t <= kT0 + 1040; t += 40) r.pcr(t);
  ASSERT_EQ(r.cuts.size(), 1u);
  r.packet({kT0 + 60000, true, false, false});  // no time held since the cut
  EXPECT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 2u);
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 60000);
}

TEST(HlsSegmenter, TargetChangeAppliesToTheOpenSegment) {
  Recorder r;
  r.pcr(kT0);
  r.segmenter.setTargetDuration(2);
  r.pcr(kT0 + 1000);
  r.pcr(kT0 + 2000);
  EXPECT_TRUE(r.cuts.empty());
  r.pcr(kT0 + 2040);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 2040u);
  EXPECT_EQ(r.segmenter.getCorrection(), -40);
}

TEST(HlsSegmenter, ReachingTheSizeLimitCutsThereWithTheTimeHeld) {
  Recorder r;
  r.segmenter.setTargetDuration(1);  // limit 8000000 bytes
  std::vector<uint8_t> chunk(3000000, 0x47);
  r.segmenter.beforePacket({kT0});
  r.segmenter.append(chunk.data(), chunk.size());
  r.segmenter.beforePacket({kT0 + 300});
  r.segmenter.append(chunk.data(), chunk.size());
  r.segmenter.beforePacket({kT0 + 600});
  r.segmenter.append(chunk.data(), chunk.size());  // would pass the limit: cut first
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 600u);
  EXPECT_EQ(r.cuts[0].bytes.size(), 6000000u);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 3000000u);
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 600);
}

TEST(HlsSegmenter, TheSizeLimitCutsBeforeTheLastFrameThatStarted) {
  Recorder r;
  r.segmenter.setTargetDuration(1);
  r.segmenter.setCutAtBoundaries(true);
  std::vector<uint8_t> chunk(3000000, 0x47);
  // Frames of 3 MB: the third passes the limit while it is gathered.
  r.segmenter.beforePacket({kT0, false, true, true});
  r.segmenter.append(chunk.data(), chunk.size());
  r.segmenter.beforePacket({kT0 + 40, false, true, false});
  r.segmenter.append(chunk.data(), chunk.size());
  r.segmenter.beforePacket({kT0 + 80, false, true, false});
  r.segmenter.append(chunk.data(), 1000000);
  r.segmenter.append(chunk.data(), 1000000);
  r.segmenter.append(chunk.data(), 1000000);  // over the limit: cut before this frame
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 80u);
  EXPECT_EQ(r.cuts[0].bytes.size(), 6000000u);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 3000000u);
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 80);
}

TEST(HlsSegmenter, OverTheLimitBeforeAnyTimeIsDropped) {
  Recorder r;
  r.segmenter.setTargetDuration(1);
  std::vector<uint8_t> chunk(5000000, 0x47);
  r.segmenter.append(chunk.data(), chunk.size());
  r.segmenter.append(chunk.data(), chunk.size());
  EXPECT_EQ(r.segmenter.getBufferedSize(), 5000000u);  // only the bytes after the overflow
  EXPECT_TRUE(r.cuts.empty());
}

TEST(HlsSegmenter, FinishHandsOverTheOpenSegment) {
  Recorder r;
  r.segmenter.setTargetDuration(1);
  for (long t = kT0; t <= kT0 + 1500; t += 40) r.pcr(t);
  r.segmenter.finish();
  ASSERT_EQ(r.cuts.size(), 2u);
  EXPECT_EQ(r.cuts[1].start, kT0 + 1040);
  EXPECT_EQ(r.cuts[1].duration, 440u);
  EXPECT_EQ(r.cutBytes(), 38u);  // every byte appended
  EXPECT_EQ(r.segmenter.getBufferedSize(), 0u);

  // A tail after the last PCR (right after a cut) lasts one PCR interval.
  Recorder tail;
  tail.segmenter.setTargetDuration(1);
  for (long t = kT0; t <= kT0 + 1040; t += 40) tail.pcr(t);
  tail.segmenter.finish();
  ASSERT_EQ(tail.cuts.size(), 2u);
  EXPECT_EQ(tail.cuts[1].duration, 40u);
  EXPECT_EQ(tail.cuts[1].bytes.size(), 1u);

  // Nothing gathered, or no time ever seen: nothing to hand over.
  Recorder none;
  none.segmenter.finish();
  EXPECT_TRUE(none.cuts.empty());
}

TEST(HlsSegmenter, CutWithoutCallbackStillMovesOn) {
  hls::HlsSegmenter segmenter(nullptr);
  const uint8_t b = 1;
  segmenter.beforePacket({kT0});
  segmenter.append(&b, 1);
  segmenter.beforePacket({kT0 + 5000});
  segmenter.beforePacket({kT0 + 10001});
  EXPECT_EQ(segmenter.getStart(), kT0 + 10001);
  EXPECT_EQ(segmenter.getBufferedSize(), 0u);
  EXPECT_EQ(segmenter.getCorrection(), -1);
}

}  // namespace

}  // namespace feedtap
