// Segment cuts on the grid of the target duration, their fallbacks and breaks in the time
// line of the segmenter, on synthetic PCR times and PES starts.
#include "feedtap/src/hls/hls_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(HlsSegmenter, WithoutAMainStreamCutsBeforeThePcrPacketInTheNextGridCell) {
  Recorder r;
  // A PCR packet every 40 ms, from 20 ms into a cell of the grid.
  for (long t = kT0 + 20; t <= kT0 + 10100; t += 40) r.pcr(t);
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].start, kT0 + 20);
  EXPECT_EQ(r.cuts[0].duration, 10000u);
  // The segment ends just before the PCR packet that closed it (the first at or past the
  // grid line at kT0 + 10000), which opens the next one.
  ASSERT_EQ(r.cuts[0].bytes.size(), 250u);
  EXPECT_EQ(r.cuts[0].bytes.front(), 0);
  EXPECT_EQ(r.cuts[0].bytes.back(), static_cast<uint8_t>(249));
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 10020);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 3u);
}

// The cuts keep to the grid: a segment that began off the grid or ended late does not
// move the cut after it, and a time exactly on a grid line is in the later cell.
TEST(HlsSegmenter, CutsKeepToTheGridWhateverTheLastSegmentLasted) {
  Recorder r;
  long t = kT0 + 3000;  // started within a cell: a partial first segment
  r.pcr(t);
  r.pcr(t = kT0 + 9990);
  EXPECT_TRUE(r.cuts.empty());
  r.pcr(t = kT0 + 10040);  // the first PCR past the line
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 7040u);
  r.pcr(t = kT0 + 19999);
  EXPECT_EQ(r.cuts.size(), 1u);
  r.pcr(t = kT0 + 20000);  // on the line: the next cell
  ASSERT_EQ(r.cuts.size(), 2u);
  EXPECT_EQ(r.cuts[1].start, kT0 + 10040);
  EXPECT_EQ(r.cuts[1].duration, 9960u);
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
    unsigned long duration;  // of every segment, with keyframes at least a target apart
  } cases[] = {
      {1, 25, 1000},  // a keyframe on each target
      {1, 50, 2000},  // a GOP twice the target: every segment waits for the keyframe
      {2, 60, 2400},  // each keyframe lies in a later cell than the one before it
      {2, 40, 0},     // keyframes closer than the target: the first in the next cell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target) + " gop " + std::to_string(c.gop));
    auto cuts = framesWithGop(c.target, c.gop, 500);
    ASSERT_GE(cuts.size(), 3u);
    size_t offset = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      if (c.gop * 40 >= c.target * 1000) {
        EXPECT_EQ(cuts[i].duration, c.duration) << i;
      } else {
        // Every cut on the first keyframe at or past a grid line.
        const long end = cuts[i].start + static_cast<long>(cuts[i].duration);
        EXPECT_LT((end - kT0) % (c.target * 1000), c.gop * 40) << i;
        EXPECT_GT(end / (c.target * 1000), cuts[i].start / (c.target * 1000)) << i;
      }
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

// Two segmenters fed one stream from different packets on (two ingests of one source
// started at different moments) cut it alike from the first cut of the later one on:
// every segment from there has the same start, duration and bytes.
TEST(HlsSegmenter, SegmentersStartedAtDifferentPacketsCutAlikeFromTheFirstGridCut) {
  struct Tagged {
    Packet packet;
    uint16_t index;
  };
  // Frames every 40 ms starting 13 ms into a cell of the grid, three packets each, a
  // PCR on every other frame's first packet, a keyframe every 30 frames (1.2 s).
  std::vector<Tagged> stream;
  for (int f = 0; f < 600; ++f) {
    const long time = f % 2 == 0 ? kT0 + 13 + f * 40L : -1;
    stream.push_back({{time, false, true, f % 30 == 0}, static_cast<uint16_t>(stream.size())});
    stream.push_back({{}, static_cast<uint16_t>(stream.size())});
    stream.push_back({{}, static_cast<uint16_t>(stream.size())});
  }
  struct Case {
    const char* name;
    bool mainStream;
    size_t laterFrom;  // the packet the second segmenter starts at
  } cases[] = {
      {"keyframes, started within a frame", true, 3 * 47 + 1},
      {"keyframes, started on a keyframe", true, 3 * 90},
      {"keyframes, started before a frame without a PCR", true, 3 * 211},
      {"PCRs only", false, 3 * 101 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](size_t from) {
      Recorder r;
      r.segmenter.setTargetDuration(2);
      r.segmenter.setCutAtBoundaries(c.mainStream);
      for (size_t i = from; i < stream.size(); ++i) {
        Packet p = stream[i].packet;
        if (!c.mainStream) p.boundary = p.randomAccess = false;
        r.segmenter.beforePacket(p);
        const uint8_t bytes[2] = {static_cast<uint8_t>(stream[i].index >> 8),
                                  static_cast<uint8_t>(stream[i].index & 0xFF)};
        r.segmenter.append(bytes, 2);
      }
      return r.cuts;
    };
    const std::vector<Cut> first = run(0);
    const std::vector<Cut> later = run(c.laterFrom);
    ASSERT_GE(later.size(), 4u);
    // Drop the later one's first, partial, segment; the rest is the first one's from the
    // same start on.
    auto same = std::find_if(first.begin(), first.end(), [&](const Cut& cut) { return cut.start == later[1].start; });
    ASSERT_NE(same, first.end());
    ASSERT_EQ(static_cast<size_t>(first.end() - same), later.size() - 1);
    for (size_t i = 1; i < later.size(); ++i, ++same) {
      EXPECT_EQ(later[i].start, same->start) << i;
      EXPECT_EQ(later[i].duration, same->duration) << i;
      EXPECT_EQ(later[i].bytes, same->bytes) << i;
    }
    // The cuts are those of the grid: each opens with a keyframe (or a PCR packet), the
    // first of them at or past a line of the grid.
    for (size_t i = 1; i < later.size(); ++i) {
      const long end = later[i].start + static_cast<long>(later[i].duration);
      EXPECT_GT(end / 2000, later[i].start / 2000) << i;
      const std::vector<uint8_t>& bytes = later[i].bytes;
      const size_t next = (size_t{bytes[bytes.size() - 2]} << 8 | bytes.back()) + 1;
      ASSERT_LT(next, stream.size());
      const Packet& opening = stream[next].packet;
      EXPECT_TRUE(c.mainStream ? opening.randomAccess : opening.time >= 0) << i;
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
    // The next segment is an ordinary one from there, up to the first PCR at or past the
    // next line of the grid.
    for (long u = after + 40; u <= after + 2100; u += 40) r.pcr(u);
    ASSERT_EQ(r.cuts.size(), 2u);
    EXPECT_EQ(r.cuts[1].start, after);
    const long line = (after / 2000 + 1) * 2000;
    EXPECT_EQ(r.cuts[1].duration, static_cast<unsigned long>((line - after + 39) / 40 * 40));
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
  for (; t <= kT0 + 2100; t += 40) pcr(t);          // two ordinary segments (cut at +1 s, +2 s)
  const long restart = t + 500;
  pcr(restart, true);                                 // the source restarted: closes the third
  for (t = restart + 40; t <= restart + 2100; t += 40) pcr(t);
  const long hole = t - 40 + 3000;                    // two more cuts on the grid before it
  pcr(hole);                                          // input lost for 3 s: closes the sixth
  for (t = hole + 40; t <= hole + 1100; t += 40) pcr(t);
  segmenter.finish();
  // The segment after the hole goes on in the same time line.
  EXPECT_EQ(follows, (std::vector<bool>{false, false, false, true, false, false, false, false}));
}

// A segment whose first frame is no keyframe because the input began, or came back after a
// hole, between two keyframes says so; one that begins with a keyframe, and one that a cut
// opened (the size limit, a main stream without keyframes) does not.
TEST(HlsSegmenter, ASegmentTheInputOpenedBetweenKeyframesSaysSo) {
  struct Case {
    const char* what;
    std::vector<Packet> packets;  // 40 ms frames; the main stream's PES starts
    std::vector<bool> between;    // per segment handed over
  };
  // Frames from `from` (ms after kT0), `count` of them, a keyframe every 25 from `key`.
  const auto frames = [](long from, int count, long key) {
    std::vector<Packet> p;
    for (int i = 0; i < count; ++i) {
      const long t = kT0 + from + i * 40;
      p.push_back({t, false, true, (t - kT0 - key) % 1000 == 0});
    }
    return p;
  };
  const auto joined = [](std::vector<Packet> a, const std::vector<Packet>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"joined on a keyframe", frames(0, 60, 0), {false, false, false}},
      {"joined between keyframes", frames(400, 50, 0), {true, false, false}},
      {"back after a hole between keyframes", joined(frames(0, 50, 0), frames(3520, 40, 0)),
       {false, false, true, false, false}},
      {"back after a hole on a keyframe", joined(frames(0, 50, 0), frames(4000, 40, 0)),
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bool> between;
    hls::HlsSegmenter* self = nullptr;
    hls::HlsSegmenter segmenter([&](long, unsigned long, std::vector<uint8_t>&&) {
      between.push_back(self->segmentStartsBetweenKeyframes());
    });
    self = &segmenter;
    segmenter.setTargetDuration(1);
    segmenter.setCutAtBoundaries(true);
    const uint8_t byte = 0;
    for (const Packet& p : c.packets) {
      segmenter.beforePacket(p);
      segmenter.append(&byte, 1);
    }
    segmenter.finish();
    EXPECT_EQ(between, c.between);
  }
}

TEST(HlsSegmenter, BreakRightAfterACutKeepsTheBytesForTheNextSegment) {
  Recorder r;
  r.segmenter.setTargetDuration(1);
  for (long t = kT0; t <= kT0 + 1000; t += 40) r.pcr(t);
  ASSERT_EQ(r.cuts.size(), 1u);
  r.packet({kT0 + 60000, true, false, false});  // no time held since the cut
  EXPECT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.segmenter.getBufferedSize(), 2u);
  EXPECT_EQ(r.segmenter.getStart(), kT0 + 60000);
}

TEST(HlsSegmenter, TargetChangeAppliesToTheOpenSegment) {
  Recorder r;
  r.pcr(kT0 + 500);
  r.segmenter.setTargetDuration(4);
  r.pcr(kT0 + 2000);
  r.pcr(kT0 + 3990);
  EXPECT_TRUE(r.cuts.empty());
  r.pcr(kT0 + 4000);  // the grid of the new target (kT0 is a multiple of 4 s)
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 3500u);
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
  EXPECT_EQ(r.cuts[1].start, kT0 + 1000);
  EXPECT_EQ(r.cuts[1].duration, 480u);
  EXPECT_EQ(r.cutBytes(), 38u);  // every byte appended
  EXPECT_EQ(r.segmenter.getBufferedSize(), 0u);

  // A tail after the last PCR (right after a cut) lasts one PCR interval.
  Recorder tail;
  tail.segmenter.setTargetDuration(1);
  for (long t = kT0; t <= kT0 + 1000; t += 40) tail.pcr(t);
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
}

}  // namespace

}  // namespace feedtap
