// Segment cuts on the grid of the target duration, their fallbacks and breaks in the time
// line of the segmenter, on synthetic PCR times and PES starts.
#include "feedtap/src/hls/hls_segmenter.h"

#include "transport/resource/segment_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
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
// move the cut after it, and a time on a grid line (or a few ms before it) is in the later
// cell.
TEST(HlsSegmenter, CutsKeepToTheGridWhateverTheLastSegmentLasted) {
  Recorder r;
  long t = kT0 + 3000;  // started within a cell: a partial first segment
  r.pcr(t);
  for (t = kT0 + 3990; t <= kT0 + 9990; t += 1000) r.pcr(t);
  EXPECT_TRUE(r.cuts.empty());
  r.pcr(t = kT0 + 10040);  // the first PCR past the line
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].duration, 7040u);
  for (t = kT0 + 10990; t <= kT0 + 19990; t += 1000) r.pcr(t);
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
  // The segment after the restart began in the third one's cell: it stands for the next
  // cell and runs to the line after that one.
  for (t = restart + 40; t <= restart + 2100; t += 40) pcr(t);
  const long hole = t - 40 + 3000;                    // one more cut on the grid before it
  pcr(hole);                                          // input lost for 3 s: closes the fifth
  for (t = hole + 40; t <= hole + 1100; t += 40) pcr(t);
  segmenter.finish();
  // The segment after the hole goes on in the same time line.
  EXPECT_EQ(follows, (std::vector<bool>{false, false, false, true, false, false, false}));
}

// A video source as the segmenter hears it: one frame per entry, its first packet carrying
// the PCR and its PES start.
struct Frame {
  long time;
  bool key;
};

// Frames every 40 ms from `from` up to `to` (ms after kLines, `to` excluded), a keyframe at each
// time in `keys`; `jitter(i)` moves the i-th frame's time (a camera re-stamping frames).
std::vector<Frame> video(long from, long to, std::vector<long> keys, long (*jitter)(long) = nullptr) {
  std::vector<Frame> out;
  for (long t = from, i = 0; t < to; t += 40, ++i) {
    const bool key = std::find(keys.begin(), keys.end(), t) != keys.end();
    out.push_back({t + (jitter ? jitter(i) : 0), key});
  }
  return out;
}

// Every `gop` ms from `from` up to `to`.
std::vector<long> every(long gop, long from, long to) {
  std::vector<long> out;
  for (long t = from; t < to; t += gop) out.push_back(t);
  return out;
}

// A time on a line of the grids of 2, 6 and 10 s.
constexpr long kLines = 1700000010000;

// What the segmenter handed over, each segment with the frames it holds.
struct Segment {
  long start;  // ms after kT0
  long duration;
  std::vector<Frame> frames;
  bool followsBreak;
  uint32_t number;
};

std::vector<Segment> segmentFrames(int target, const std::vector<Frame>& frames) {
  std::vector<Segment> out;
  hls::HlsSegmenter* self = nullptr;
  hls::HlsSegmenter segmenter([&](long start, unsigned long duration, std::vector<uint8_t>&& bytes) {
    // Numbered as the resource numbers it: its cell, or the one after the last number.
    const uint64_t cell = ::resource::gridCell(static_cast<uint64_t>(start) * 10, self->getTargetDuration());
    const uint32_t number = static_cast<uint32_t>(out.empty() ? cell : std::max<uint64_t>(cell, out.back().number + 1));
    Segment s{start - kLines, static_cast<long>(duration), {}, self->segmentFollowsBreak(), number};
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) s.frames.push_back(frames[size_t{bytes[i]} << 8 | bytes[i + 1]]);
    out.push_back(std::move(s));
  });
  self = &segmenter;
  segmenter.setTargetDuration(target);
  segmenter.setCutAtBoundaries(true);
  for (size_t i = 0; i < frames.size(); ++i) {
    segmenter.beforePacket({kLines + frames[i].time, false, true, frames[i].key});
    const uint8_t bytes[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)};
    segmenter.append(bytes, 2);
  }
  segmenter.finish();
  return out;
}

long restamped(long i) { return i % 3 == 0 ? -3 : i % 3 == 1 ? 3 : -2; }
long early(long i) { return i % 50 == 0 ? -3 : 0; }

std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where segments begin and how long they are, for sources that players meet: scene cuts
// (a keyframe in a segment's own cell), keyframes re-stamped a few ms off the grid's lines,
// a few seconds of input lost, a source without keyframes for a while, an ingest that joined
// between two keyframes. Every segment of a source with keyframes begins with one, holds no
// hole of the input, and frames are dropped only between a loss (or the input's start) and
// the first keyframe after it.
TEST(HlsSegmenter, SegmentsBeginWithKeyframesAndEndAtLosses) {
  struct Case {
    const char* what;
    int target;
    std::vector<Frame> frames;
    std::vector<std::pair<long, long>> segments;  // (start, duration) of the first ones
    long dropped;  // frames never handed over
  };
  const std::vector<Case> cases = {
      {"a scene cut in the segment's own cell cuts nothing, nor does the frame two targets on",
       2, video(0, 9000, {0, 1200, 4800, 6000, 8000}), {{0, 4800}, {4800, 1200}, {6000, 2000}}, 0},
      {"keyframes 3 ms before the 2 s lines keep one segment per cell",
       2, video(0, 12040, every(2000, 0, 12040), early), {{-3, 2000}, {1997, 2000}, {3997, 2000}, {5997, 2000}}, 0},
      {"every frame re-stamped by up to 3 ms either way keeps one segment per cell",
       2, video(0, 10040, every(2000, 0, 10040), restamped), {{-3, 2001}, {1998, 2005}, {4003, 1994}}, 0},
      {"keyframes 3 ms before the 10 s lines keep one segment per cell",
       10, video(0, 30040, every(2000, 0, 30040), early), {{-3, 10000}, {9997, 10000}}, 0},
      {"3 s lost at target 2: the segment ends at its last PCR, the next opens at the first keyframe",
       2, video(0, 7300, every(2000, 0, 7300)) + video(10280, 16000, every(2000, 0, 16000)),
       {{0, 2000}, {2000, 2000}, {4000, 2000}, {6000, 1280}, {12000, 2000}}, 43},
      {"3 s lost at target 6",
       6, video(0, 7300, every(2000, 0, 7300)) + video(10280, 24040, every(2000, 0, 24040)),
       {{0, 6000}, {6000, 1280}, {12000, 6000}}, 43},
      {"3 s lost at target 10",
       10, video(0, 7300, every(2000, 0, 7300)) + video(10280, 30040, every(2000, 0, 30040)),
       {{0, 7280}, {12000, 8000}, {20000, 10000}}, 43},
      {"input back on a keyframe in the cell the segment before the loss began in: the next cell's",
       6, video(0, 7300, every(2000, 0, 7300)) + video(10000, 24040, every(2000, 0, 24040)),
       {{0, 6000}, {6000, 1280}, {10000, 8000}, {18000, 6000}}, 0},
      {"no keyframe for two targets: cut before the next frame, twice",
       2, video(0, 12040, {0, 10000}), {{0, 4040}, {4040, 4040}, {8080, 1920}, {10000, 2000}}, 0},
      {"joined between two keyframes: the frames before the first are dropped",
       2, video(1400, 6040, every(2000, 0, 6040)), {{2000, 2000}, {4000, 2000}}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Segment> segments = segmentFrames(c.target, c.frames);
    ASSERT_GE(segments.size(), c.segments.size());
    size_t handed = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      handed += s.frames.size();
      ASSERT_FALSE(s.frames.empty()) << i;
      EXPECT_FALSE(s.followsBreak) << i;
      if (i < c.segments.size()) {
        EXPECT_EQ(s.start, c.segments[i].first) << i;
        EXPECT_EQ(s.duration, c.segments[i].second) << i;
      }
      const bool forced = std::string(c.what).rfind("no keyframe", 0) == 0;
      // Its time is that of its first frame, and it holds no hole.
      EXPECT_EQ(s.frames.front().time, s.start) << i;
      for (size_t f = 1; f < s.frames.size(); ++f) {
        EXPECT_LE(s.frames[f].time - s.frames[f - 1].time, 50) << i << " holds a hole at frame " << f;
      }
      // It begins with a keyframe unless none came for two targets.
      EXPECT_TRUE(forced || s.frames.front().key) << i;
    }
    EXPECT_EQ(static_cast<long>(c.frames.size() - handed), c.dropped);
    // The time line's hole at a loss is the loss and the frames dropped after it.
    long loss = 0;
    for (size_t f = 1; f < c.frames.size(); ++f) loss = std::max(loss, c.frames[f].time - c.frames[f - 1].time);
    for (size_t i = 1; i < segments.size(); ++i) {
      const long end = segments[i - 1].start + segments[i - 1].duration;
      if (segments[i].start != end) {
        EXPECT_EQ(segments[i].start - end, loss + 40 * c.dropped) << i;
      }
    }
  }
}

// An ingest that lost a few seconds of input gives the segments after the loss the numbers,
// starts and bytes that an ingest of the same source without the loss gives them, from the
// first cut after the loss on, wherever in a cell the loss began and ended.
TEST(HlsSegmenter, AfterALossSegmentsAreCutAndNumberedAsWithoutIt) {
  for (int target : {2, 6, 10}) {
    for (long from : {1040L, 6000L, 7320L, 9960L}) {
      for (long lost : {1200L, 3000L, 4000L}) {
        SCOPED_TRACE("target " + std::to_string(target) + ", " + std::to_string(lost) + " ms lost from " +
                     std::to_string(from));
        const std::vector<Frame> whole = video(0, 40040, every(2000, 0, 40040));
        std::vector<Frame> cut;
        for (const Frame& f : whole) {
          if (f.time < from || f.time >= from + lost) cut.push_back(f);
        }
        const std::vector<Segment> a = segmentFrames(target, whole), b = segmentFrames(target, cut);
        // The first cut after the loss, in both.
        auto after = std::find_if(b.begin(), b.end(), [&](const Segment& s) { return s.start > from + lost; });
        ASSERT_NE(after, b.end());
        ++after;
        ASSERT_NE(after, b.end());
        auto same = std::find_if(a.begin(), a.end(), [&](const Segment& s) { return s.start == after->start; });
        ASSERT_NE(same, a.end());
        for (; after != b.end(); ++after, ++same) {
          ASSERT_NE(same, a.end());
          EXPECT_EQ(after->start, same->start);
          EXPECT_EQ(after->number, same->number) << after->start;
          EXPECT_EQ(after->frames.size(), same->frames.size()) << after->start;
        }
        // Nothing after the loss lasts two targets.
        for (const Segment& s : b) EXPECT_LT(s.duration, 2000L * target) << s.start;
      }
    }
  }
}

// A multiplex at a constant rate as a CBR encoder sends it: the PCR in packets of its own
// every `pcrEvery` ms from `pcrFrom` on, and a frame every 40 ms from `from` up to `to`
// (excluded) whose packets carry none, a keyframe at each time in `keys` (ms after kLines).
// A PCR due at the same ms as a frame goes first.
struct MuxPacket {
  bool pcr;   // a PCR packet, else the first packet of a frame
  long time;  // the PCR's, or the frame's
  bool key;
};
std::vector<MuxPacket> cbrMux(long pcrEvery, long pcrFrom, long from, long to, const std::vector<long>& keys) {
  std::vector<MuxPacket> out;
  for (long p = pcrFrom, f = from; f < to;) {
    if (p <= f) {
      out.push_back({true, p, false});
      p += pcrEvery;
    } else {
      out.push_back({false, f, std::find(keys.begin(), keys.end(), f) != keys.end()});
      f += 40;
    }
  }
  return out;
}

// What the segmenter handed over of such a multiplex fed from packet `from` on: where each
// segment begins (ms after kLines), how long it is, its number as the resource gives it, and
// its packets.
struct MuxSegment {
  long start;
  long duration;
  uint32_t number;
  std::vector<size_t> packets;
  // Its first frame (the PCR packets ahead of it aside); null when it holds none.
  const MuxPacket* firstFrame(const std::vector<MuxPacket>& mux) const {
    for (size_t i : packets)
      if (!mux[i].pcr) return &mux[i];
    return nullptr;
  }
};
std::vector<MuxSegment> cutMux(int target, const std::vector<MuxPacket>& mux, size_t from = 0) {
  std::vector<MuxSegment> out;
  hls::HlsSegmenter segmenter([&](long start, unsigned long duration, std::vector<uint8_t>&& bytes) {
    const uint32_t grid = hls::HlsSegmenter::gridSecondsFor(static_cast<uint32_t>(target));
    const auto cell = static_cast<uint32_t>(::resource::gridCell(static_cast<uint64_t>(start) * 10, grid));
    MuxSegment s{start - kLines, static_cast<long>(duration), out.empty() ? cell : std::max(cell, out.back().number + 1),
                 {}};
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) s.packets.push_back(size_t{bytes[i]} << 8 | bytes[i + 1]);
    out.push_back(std::move(s));
  });
  segmenter.setTargetDuration(target);
  segmenter.setCutAtBoundaries(true);
  for (size_t i = from; i < mux.size(); ++i) {
    const MuxPacket& p = mux[i];
    segmenter.beforePacket({p.pcr ? kLines + p.time : -1, false, !p.pcr, p.key});
    const uint8_t bytes[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)};
    segmenter.append(bytes, 2);
  }
  segmenter.finish();
  return out;
}

// An encoder locked to the clock puts a keyframe on every 2 s line, and its multiplex sends
// the PCR in packets of its own every 35, 37, 40 or 100 ms: the last PCR before a keyframe
// trails it by anything from 0 to the PCR interval, moving from keyframe to keyframe (by
// 5 ms at 35 ms, 2 ms at 37 ms), so trails either side of the grid's 5 ms tolerance follow
// one another. Every segment lasts the target (a few ms either way where a trail lay within
// the tolerance), begins with a keyframe and takes the next number, which readers of the
// numbers recognise as the cell of its start on the grid.
TEST(HlsSegmenter, KeyframesWithoutAPcrOfTheirOwnCutOnTheLinesWhateverTheyTrail) {
  for (int target : {2, 10}) {
    for (long pcrEvery : {35L, 37L, 40L, 100L}) {
      for (long phase : {0L, 1L, 4L, 5L, 6L, 7L, 12L, 20L, 30L, 34L, 36L, 39L, 60L, 99L}) {
        if (phase >= pcrEvery) continue;
        SCOPED_TRACE("target " + std::to_string(target) + ", PCR every " + std::to_string(pcrEvery) +
                     " ms, phase " + std::to_string(phase));
        const long seconds = target == 2 ? 40 : 80;
        const std::vector<MuxPacket> mux =
            cbrMux(pcrEvery, phase - 3 * pcrEvery, 0, seconds * 1000 + 40, every(2000, 0, seconds * 1000 + 40));
        const std::vector<MuxSegment> segments = cutMux(target, mux);
        ASSERT_GE(segments.size(), static_cast<size_t>(seconds / target - 1));
        for (size_t i = 0; i < segments.size(); ++i) {
          const MuxSegment& s = segments[i];
          ASSERT_NE(s.firstFrame(mux), nullptr) << i;
          EXPECT_TRUE(s.firstFrame(mux)->key) << i << " does not begin with a keyframe";
          if (i + 1 < segments.size()) {
            EXPECT_NEAR(s.duration, target * 1000L, 5) << i << " begins at " << s.start;
          }
          EXPECT_EQ(::resource::gridSecondsOf(static_cast<uint64_t>(s.start + kLines) * 10, s.number),
                    static_cast<uint32_t>(target))
              << i;
          if (i > 0) {
            EXPECT_EQ(s.number, segments[i - 1].number + 1) << i;
            EXPECT_EQ(s.start, segments[i - 1].start + segments[i - 1].duration) << i;
          }
        }
      }
    }
  }
}

// Keyframes that come between the lines, their packets without a PCR: one in a segment's
// own cell cuts nothing; one that may lie on a line (within the PCR interval after its last
// PCR) cuts there, and the keyframe on the line after it cuts nothing; one further before a
// line cuts nothing either. Where keyframes come only every two targets, a segment lasts two.
TEST(HlsSegmenter, SceneCutsWithoutAPcrOfTheirOwnCutOnlyWhereTheyMayLieOnALine) {
  struct Case {
    const char* what;
    long pcrEvery;
    std::vector<long> keys;
    std::vector<std::pair<long, long>> segments;  // (start, duration) of the first ones
    std::vector<long> opening;                    // the time of the keyframe each begins with
  };
  const std::vector<Case> cases = {
      {"a scene cut 1.2 s into the cell", 35, {0, 1200, 2000, 4000, 6000}, {{0, 2000}, {2000, 2000}}, {0, 2000}},
      {"a scene cut one frame before a line, PCR every 100 ms", 100, {0, 1960, 2000, 4000, 6000},
       {{0, 2000}, {2000, 2000}, {4000, 2000}}, {0, 1960, 4000}},
      {"a scene cut two frames before a line, PCR every 35 ms", 35, {0, 1920, 2000, 4000, 6000},
       {{0, 2000}, {2000, 2000}}, {0, 2000}},
      {"keyframes every two targets", 35, every(4000, 0, 12040), {{0, 4000}, {4000, 4000}}, {0, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // PCRs 10 ms after the lines of the 2 s grid: the keyframes on the lines trail theirs by
    // more than the grid's tolerance.
    const std::vector<MuxPacket> mux = cbrMux(c.pcrEvery, 10 - 2 * c.pcrEvery, 0, 8040, c.keys);
    const std::vector<MuxSegment> segments = cutMux(2, mux);
    ASSERT_GE(segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(segments[i].start, c.segments[i].first) << i;
      EXPECT_EQ(segments[i].duration, c.segments[i].second) << i;
      ASSERT_NE(segments[i].firstFrame(mux), nullptr);
      const MuxPacket& first = *segments[i].firstFrame(mux);
      EXPECT_TRUE(first.key) << i;
      EXPECT_EQ(first.time, c.opening[i]) << i;
    }
  }
}

// Two ingests of such a multiplex started at different packets (one just before a
// keyframe, having seen one PCR or none) cut it alike from the first cut of the later one
// on: the same starts, durations, numbers and packets.
TEST(HlsSegmenter, IngestsStartedAnywhereCutKeyframesWithoutAPcrAlike) {
  const std::vector<MuxPacket> mux = cbrMux(35, -70, 0, 20040, every(2000, 0, 20040));
  const std::vector<MuxSegment> first = cutMux(2, mux);
  // The packets just before the keyframe at 6 s, and two within a segment.
  const auto key = static_cast<size_t>(std::find_if(mux.begin(), mux.end(), [](const MuxPacket& p) {
                                         return !p.pcr && p.time == 6000;
                                       }) - mux.begin());
  std::vector<size_t> starts{key, key - 1, key - 2, key - 3, 50, 301};
  for (size_t from : starts) {
    SCOPED_TRACE("from packet " + std::to_string(from));
    const std::vector<MuxSegment> later = cutMux(2, mux, from);
    ASSERT_GE(later.size(), 3u);
    auto same = std::find_if(first.begin(), first.end(), [&](const MuxSegment& s) { return s.start == later[1].start; });
    ASSERT_NE(same, first.end());
    ASSERT_EQ(static_cast<size_t>(first.end() - same), later.size() - 1);
    for (size_t i = 1; i < later.size(); ++i, ++same) {
      EXPECT_EQ(later[i].start, same->start) << i;
      EXPECT_EQ(later[i].duration, same->duration) << i;
      EXPECT_EQ(later[i].number, same->number) << i;
      EXPECT_EQ(later[i].packets, same->packets) << i;
    }
    // Its first segment opens with a keyframe too, and is numbered as the first ingest's
    // segment that begins at the same time.
    ASSERT_NE(later[0].firstFrame(mux), nullptr);
    EXPECT_TRUE(later[0].firstFrame(mux)->key);
    for (const MuxSegment& s : first) {
      if (s.start == later[0].start) {
        EXPECT_EQ(s.number, later[0].number);
      }
    }
  }
}

// A target over the longest grid (60 s) cuts and numbers on that grid, as the readers of the
// numbers recognise it.
TEST(HlsSegmenter, ATargetOverTheLongestGridCutsOnIt) {
  for (int target : {60, 61, 120, 600}) {
    SCOPED_TRACE(target);
    const std::vector<MuxPacket> mux = cbrMux(40, -80, 0, 200040, every(2000, 0, 200040));
    const std::vector<MuxSegment> segments = cutMux(target, mux);
    // kLines lies 30 s before a line of the 60 s grid.
    ASSERT_GE(segments.size(), 4u);
    EXPECT_EQ(segments[0].duration, 30000);
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
      EXPECT_EQ(segments[i].duration, 60000) << i;
      EXPECT_EQ(::resource::gridSecondsOf(static_cast<uint64_t>(segments[i].start + kLines) * 10, segments[i].number),
                60u)
          << i;
    }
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
  for (long t = kT0 + 1500; t <= kT0 + 3500; t += 1000) r.pcr(t);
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
  for (long t = kT0 + 1000; t <= kT0 + 9000; t += 1000) segmenter.beforePacket({t});
  segmenter.beforePacket({kT0 + 10001});
  EXPECT_EQ(segmenter.getStart(), kT0 + 10001);
  EXPECT_EQ(segmenter.getBufferedSize(), 0u);
}

}  // namespace

}  // namespace feedtap
