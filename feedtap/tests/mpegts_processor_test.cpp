// The MPEG-TS processor: PCR packets end the byte runs handed to the segmenter, PCRs are
// used only once the PSI tables described the stream, bad input is dropped safely.
#include "feedtap/src/mpegts/mpegts_processor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "feedtap/tests/ts_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace feedtap {

namespace {

namespace fs = std::filesystem;
using testsupport::TsBuilder;
using mpegts::MpegTsProcessor;

constexpr int64_t kWallTicks = int64_t{1700000000000} * 90;

// Where the time line starts for a first PCR of `firstPcr` (a source not on UTC, read while
// the wall clock says kWallTicks): the wall clock to a whole second of the source's clock.
int64_t pinnedTicks(int64_t firstPcr) {
  const int64_t seconds = (kWallTicks - firstPcr + 45000) / 90000;
  return firstPcr + seconds * 90000;
}
long pinnedStart(int64_t firstPcr) { return static_cast<long>(pinnedTicks(firstPcr) / 90); }

struct Segment {
  long start;
  unsigned long duration;
  std::vector<uint8_t> bytes;
};

struct Chain {
  std::vector<Segment> segments;
  std::vector<bool> followsBreak;  // per segment: it begins after a break in the time line
  std::shared_ptr<hls::HlsSegmenter> segmenter = std::make_shared<hls::HlsSegmenter>(
      [this](long start, unsigned long duration, std::vector<uint8_t>&& bytes) {
        segments.push_back({start, duration, bytes});
        followsBreak.push_back(segmenter->segmentFollowsBreak());
      });
  // The wall clock (90 kHz ticks): it stands still unless the bytes are fed in real time.
  int64_t wall = kWallTicks;
  MpegTsProcessor processor;

  // `psiClock` is the PSI decoder's monotonic clock.
  explicit Chain(mpegts::DvbPsiDecoder::MonotonicClock psiClock = &mpegts::DvbPsiDecoder::monotonicMicros)
      : processor(segmenter, [this] { return wall; }, std::move(psiClock)) {}

  // In runs of `packets` packets per call.
  void feed(const std::vector<uint8_t>& bytes, size_t packets) {
    for (size_t at = 0; at < bytes.size(); at += packets * 188) {
      processor.process(bytes.data() + at, std::min(packets * 188, bytes.size() - at));
    }
  }
  // One packet per call, each arriving when its program clock says (from the first PCR,
  // which arrives at kWallTicks): a live source.
  void feedInRealTime(const std::vector<uint8_t>& bytes) {
    int64_t firstPcr = -1;
    for (size_t at = 0; at < bytes.size(); at += 188) {
      if (const int64_t pcr = MpegTsProcessor::pcrBaseOf(bytes.data() + at); pcr >= 0) {
        if (firstPcr < 0) firstPcr = pcr;
        wall = kWallTicks + (pcr - firstPcr);
      }
      processor.process(bytes.data() + at, 188);
    }
  }
};

void tables(TsBuilder& ts) {
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}});
}

// A video frame every 40 ms: its first packet starts the PES packet and carries the PCR
// (a keyframe every `gop` frames), then one video and one audio packet.
void frames(TsBuilder& ts, int count, int gop, int64_t firstPcr = 1000000) {
  for (int i = 0; i < count; ++i) {
    ts.pesStart(0x100, firstPcr + i * 3600, i % gop == 0);
    ts.packet(0x100);
    ts.packet(0x101);
  }
}

TEST(MpegTsProcessor, SegmentsStartWithTheKeyframePastEachLineOfTheGrid) {
  TsBuilder ts;
  tables(ts);
  frames(ts, 800, 25);
  Chain chain;
  chain.segmenter->setTargetDuration(1);
  chain.feed(ts.bytes, 7);  // the cuts fall inside the runs of 7 packets
  ASSERT_TRUE(chain.processor.isReady());
  ASSERT_GE(chain.segments.size(), 30u);
  size_t offset = 0;
  for (size_t i = 0; i < chain.segments.size(); ++i) {
    const Segment& s = chain.segments[i];
    EXPECT_EQ(s.duration, 1000u) << i;
    if (i == 0) {
      EXPECT_EQ(s.start, pinnedStart(1000000));
    } else {
      EXPECT_EQ(s.start, chain.segments[i - 1].start + 1000) << i;
      // The segment opens with the keyframe's first packet.
      ASSERT_EQ(s.bytes.size() % 188, 0u);
      EXPECT_EQ(s.bytes[1], 0x41) << i;                      // payload unit start, PID 0x100
      EXPECT_TRUE((s.bytes[5] & 0x40) != 0) << i;            // random access
    }
    // Back to back, the segments are the stream, unchanged.
    EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), ts.bytes.begin() + static_cast<long>(offset)));
    offset += s.bytes.size();
  }
  EXPECT_EQ(chain.segmenter->getBufferedSize(), ts.bytes.size() - offset);
  chain.processor.finish();
  EXPECT_EQ(chain.segmenter->getBufferedSize(), 0u);
}

TEST(MpegTsProcessor, APcrPidOfItsOwnTimesTheCutsAtVideoKeyframes) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x1FF, {{0x02, 0x100, {}}, {0x03, 0x101, {}}});
  for (int i = 0; i < 300; ++i) {
    ts.packet(0x1FF, 1000000 + i * 3600);  // the PCR, alone on its PID
    ts.pesStart(0x100, -1, i % 25 == 0, {0, 0, 1, static_cast<uint8_t>(i % 25 == 0 ? 0xB3 : 0x00)});
    ts.packet(0x100);
    ts.pesStart(0x101, -1, false);
  }
  Chain chain;
  chain.segmenter->setTargetDuration(1);
  chain.feed(ts.bytes, 9);
  ASSERT_GE(chain.segments.size(), 10u);
  for (size_t i = 1; i < chain.segments.size(); ++i) {
    const Segment& s = chain.segments[i];
    EXPECT_EQ(s.duration, 1000u) << i;
    EXPECT_EQ(s.bytes[1], 0x41) << i;  // the keyframe's first packet opens the segment
    EXPECT_EQ(s.bytes[2], 0x00) << i;
  }
}

TEST(MpegTsProcessor, AProgramWithoutVideoIsCutAtItsAudioFrames) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x101, {{0x0F, 0x101, {}}});
  for (int i = 0; i < 200; ++i) {
    // An audio frame every 40 ms, with a PCR every other frame.
    ts.pesStart(0x101, i % 2 == 0 ? 1000000 + i * 3600 : -1, false);
    ts.packet(0x101);
  }
  Chain chain;
  chain.segmenter->setTargetDuration(1);
  chain.feed(ts.bytes, 5);
  ASSERT_GE(chain.segments.size(), 5u);
  for (size_t i = 1; i < chain.segments.size(); ++i) {
    EXPECT_EQ(chain.segments[i].bytes[1], 0x41) << i;  // an audio PES start
    // Cut at the first PCR (every other frame) past each line of the grid.
    EXPECT_GE(chain.segments[i].duration, 960u) << i;
    EXPECT_LE(chain.segments[i].duration, 1040u) << i;
  }
}

TEST(MpegTsProcessor, KeyframesAreFoundByTheirFlagOrAtTheStartOfThePayload) {
  struct Case {
    const char* name;
    int codec;
    bool flag;
    std::vector<uint8_t> payload;
    bool key;
  } cases[] = {
      {"flag", mpegts::VideoH264, true, {}, true},
      {"H.264 delimiter and SPS", mpegts::VideoH264, false, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67}, true},
      {"H.264 IDR slice", mpegts::VideoH264, false, {0, 0, 1, 0x65}, true},
      {"H.264 non-IDR slice", mpegts::VideoH264, false, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41}, false},
      {"HEVC delimiter and VPS", mpegts::VideoH265, false, {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x40, 0x01}, true},
      {"HEVC IDR_W_RADL", mpegts::VideoH265, false, {0, 0, 1, 0x26, 0x01}, true},
      {"HEVC trailing picture", mpegts::VideoH265, false, {0, 0, 1, 0x02, 0x01}, false},
      {"MPEG-2 sequence header", mpegts::VideoMPEG2, false, {0, 0, 1, 0xB3}, true},
      {"MPEG-2 picture", mpegts::VideoMPEG2, false, {0, 0, 1, 0x00}, false},
      {"nothing", mpegts::VideoH264, false, {}, false},
  };
  for (const auto& c : cases) {
    TsBuilder ts;
    ts.pesStart(0x100, -1, c.flag, c.payload);
    EXPECT_EQ(MpegTsProcessor::startsRandomAccess(ts.bytes.data(), c.codec), c.key) << c.name;
  }
}

// Segment times of one source never go back and never overlap, whatever its clock does;
// the wall clock stands still, as for a file read faster than real time.
TEST(MpegTsProcessor, SegmentTimesNeverGoBackAcrossClockJumps) {
  const int64_t wrap = int64_t{1} << 33;
  struct Case {
    const char* name;
    int64_t jump;  // added to the PCR after the first 200 frames
  } cases[] = {
      {"encoder restart", -900000000},
      {"one hour back", -int64_t{3600} * 90000},
      {"three hours on", int64_t{3} * 3600 * 90000},
      {"more than 2^32 ticks on", (int64_t{1} << 32) + 5000000},
      {"more than 2^32 ticks back", -(int64_t{1} << 32) - 5000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsBuilder ts;
    tables(ts);
    const int64_t first = int64_t{1} << 31;
    frames(ts, 200, 25, first);
    frames(ts, 200, 25, ((first + 200 * 3600 + c.jump) % wrap + wrap) % wrap);
    Chain chain;
    chain.segmenter->setTargetDuration(1);
    chain.feed(ts.bytes, 10);
    chain.processor.finish();
    ASSERT_GE(chain.segments.size(), 14u);
    size_t total = 0;
    for (size_t i = 0; i < chain.segments.size(); ++i) {
      const Segment& s = chain.segments[i];
      EXPECT_GT(s.duration, 0u) << i;
      EXPECT_LE(s.duration, 1000u) << i;
      if (i > 0) {
        const Segment& before = chain.segments[i - 1];
        EXPECT_GE(s.start, before.start + static_cast<long>(before.duration)) << i;
      }
      total += s.bytes.size();
    }
    EXPECT_EQ(total, ts.bytes.size());
  }
}

// Input lost on the way (the source's clock went on while no packet came, and the wall clock
// as well) is a hole in the source's time line: the segments after it keep their place in
// time, one hole long after the ones before, and none of them begins a new time line, so the
// storage keeps the source session and another storage's copy of the lost segments fills the
// hole. A jump beyond what a lost input explains (longer than a minute, or one the wall clock
// did not move as far: a burst of timestamps ahead), or back, is a new time line, as the
// restart cases above show.
TEST(MpegTsProcessor, ALostStretchOfInputIsAHoleInTheSameTimeLine) {
  struct Case {
    const char* name;
    int64_t lost;  // 90 kHz ticks of the source's clock that never arrived
    bool live;     // the bytes arrive in real time (else all at once)
    bool newLine;
  } cases[] = {
      {"1.5 s lost", 135000, true, false},
      {"3 s lost", 270000, true, false},
      {"a minute lost", 60 * 90000 - 3600, true, false},
      {"two minutes on", 120 * 90000, true, true},
      {"3 s on the clock in no time", 270000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsBuilder ts;
    tables(ts);
    const int64_t first = 1000000;
    frames(ts, 100, 25, first);
    // The frames that follow the hole start with a keyframe, 25 frames a second as before.
    frames(ts, 100, 25, first + 100 * 3600 + c.lost);
    Chain chain;
    chain.segmenter->setTargetDuration(1);
    if (c.live) {
      chain.feedInRealTime(ts.bytes);
    } else {
      chain.feed(ts.bytes, 10);
    }
    chain.processor.finish();
    ASSERT_GE(chain.segments.size(), 6u);
    if (c.newLine) {
      EXPECT_EQ(std::count(chain.followsBreak.begin(), chain.followsBreak.end(), true), 1);
    } else {
      const long holeAt = static_cast<long>((pinnedTicks(first) + 100 * 3600 + c.lost) / 90);  // the first frame after
      size_t after = 0;
      while (after < chain.segments.size() && chain.segments[after].start < holeAt) ++after;
      ASSERT_LT(after, chain.segments.size());
      EXPECT_EQ(chain.segments[after].start, holeAt);
      EXPECT_EQ(std::count(chain.followsBreak.begin(), chain.followsBreak.end(), true), 0);
    }
    // Time held before the hole ends at its last frame's clock; nothing overlaps.
    for (size_t i = 1; i < chain.segments.size(); ++i)
      EXPECT_GE(chain.segments[i].start, chain.segments[i - 1].start + static_cast<long>(chain.segments[i - 1].duration));
  }
}

// A restarted source, or one whose input comes back after a hole, can send PES packets
// before its first PCR: here an audio frame and the head of a keyframe, with timestamps of
// what follows. They open the segment after the break and never end the one before it (a
// player would place them seconds past that segment's media, decoded with what came before).
// A timestamp as far off followed by a PCR that goes on as before changes no segment.
TEST(MpegTsProcessor, MediaAheadOfTheFirstPcrAfterABreakOpensTheSegmentAfterIt) {
  struct Case {
    const char* name;
    int64_t jump;  // of the program clock at the first PCR after the packets
    bool opens;    // the packets open a segment
  } cases[] = {
      {"encoder restart", -900000000, true},
      {"6 s of input lost", 6 * 90000, true},
      {"the clock goes on", 0, false},
  };
  const int64_t first = 1000000;
  const int64_t wrap = int64_t{1} << 33;
  // The stream: 4 s of frames, the packets marked 0xBB with PTS `pts`, then 4 s more from
  // the first PCR on.
  auto stream = [&](int64_t jump, int64_t pts) {
    TsBuilder ts;
    tables(ts);
    frames(ts, 100, 25, first);
    const int64_t next = ((first + 100 * 3600 + jump) % wrap + wrap) % wrap;
    ts.pesStart(0x101, -1, false, {}, 0xBB, pts);
    ts.pesStart(0x100, -1, jump != 0, {}, 0xBB, pts);
    ts.packet(0x100, -1, 0xBB);
    ts.packet(0x100, next);
    frames(ts, 100, 25, next + 3600);
    return ts.bytes;
  };
  auto segmentsOf = [](const std::vector<uint8_t>& bytes, size_t run) {
    auto chain = std::make_unique<Chain>();
    chain->segmenter->setTargetDuration(1);
    chain->feed(bytes, run);
    chain->processor.finish();
    return std::move(chain->segments);
  };
  for (const auto& c : cases) {
    for (size_t run : {1, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", packets per read " + std::to_string(run));
      const int64_t next = ((first + 100 * 3600 + c.jump) % wrap + wrap) % wrap;
      const auto bytes = stream(c.jump, c.jump == 0 ? next + 10 * 90000 : next + 9000);
      const auto segments = segmentsOf(bytes, run);
      std::vector<uint8_t> all;
      for (const auto& s : segments) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
      ASSERT_EQ(all, bytes);
      if (!c.opens) {
        // As with a timestamp near the clock.
        const auto near = segmentsOf(stream(0, next), run);
        ASSERT_EQ(segments.size(), near.size());
        for (size_t i = 0; i < near.size(); ++i) {
          EXPECT_EQ(segments[i].start, near[i].start) << i;
          EXPECT_EQ(segments[i].duration, near[i].duration) << i;
          EXPECT_EQ(segments[i].bytes.size(), near[i].bytes.size()) << i;
        }
        continue;
      }
      // The segment that holds the first marked packet begins with it.
      size_t at = 0;
      auto held = segments.end();
      for (auto s = segments.begin(); s != segments.end() && held == segments.end(); ++s) {
        for (size_t p = 0; p < s->bytes.size(); p += 188) {
          if (s->bytes[p + 187] == 0xBB) {
            held = s;
            at = p;
            break;
          }
        }
      }
      ASSERT_NE(held, segments.end());
      EXPECT_EQ(at, 0u);
      EXPECT_GT(held - segments.begin(), 0);
    }
  }
}

// The same bytes give the same segments however fast they arrive: the tables count from
// the packet that completes them, so the first PCR after them opens the first segment even
// when every packet comes within one microsecond (a monotonic clock that stands still),
// and whatever the sizes of the reads.
TEST(MpegTsProcessor, TheSameBytesGiveTheSameSegmentsHoweverFastTheyArrive) {
  TsBuilder ts;
  tables(ts);
  frames(ts, 200, 25);
  frames(ts, 200, 25, 500000);  // a step back: a discontinuity
  struct Case {
    const char* name;
    size_t packets;  // per call
    std::function<uint64_t()> psiClock;
  };
  uint64_t slow = 0;
  uint64_t fast = 0;
  const Case cases[] = {
      {"clock standing still, one packet a call", 1, [] { return uint64_t{5000000}; }},
      {"clock standing still, 100 packets a call", 100, [] { return uint64_t{5000000}; }},
      {"a second between reads, 7 packets a call", 7, [&slow] { return slow += 1000000; }},
      {"a microsecond between reads, 3 packets a call", 3, [&fast] { return fast += 1; }},
      {"the real clock, 10 packets a call", 10, &mpegts::DvbPsiDecoder::monotonicMicros},
  };
  std::vector<Segment> reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(c.psiClock);
    chain.segmenter->setTargetDuration(1);
    // The PAT and the PMT alone describe the stream; the first frame's PCR opens the first
    // segment.
    chain.feed(std::vector<uint8_t>(ts.bytes.begin(), ts.bytes.begin() + 2 * 188), 1);
    EXPECT_TRUE(chain.processor.isReady());
    chain.feed(std::vector<uint8_t>(ts.bytes.begin() + 2 * 188, ts.bytes.end()), c.packets);
    chain.processor.finish();
    ASSERT_GE(chain.segments.size(), 8u);
    EXPECT_EQ(chain.segments.front().start, pinnedStart(1000000));
    EXPECT_EQ(chain.segments.front().duration, 1000u);
    if (reference.empty()) {
      reference = chain.segments;
      continue;
    }
    ASSERT_EQ(chain.segments.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
      EXPECT_EQ(chain.segments[i].start, reference[i].start) << i;
      EXPECT_EQ(chain.segments[i].duration, reference[i].duration) << i;
      EXPECT_EQ(chain.segments[i].bytes, reference[i].bytes) << i;
    }
  }
}

TEST(MpegTsProcessor, PcrsBeforeTheTablesAreNotUsed) {
  TsBuilder ts;
  ts.packet(0x100, 500000);
  ts.packet(0x100, 503600);
  Chain chain;
  chain.feed(ts.take(), 1);
  EXPECT_FALSE(chain.processor.isReady());
  EXPECT_EQ(chain.segmenter->getStart(), 0);
  EXPECT_EQ(chain.segmenter->getBufferedSize(), 2u * 188);
  tables(ts);
  ts.packet(0x100, 507200);
  chain.feed(ts.take(), 100);
  EXPECT_TRUE(chain.processor.isReady());
  EXPECT_EQ(chain.segmenter->getStart(), pinnedStart(507200));
}

TEST(MpegTsProcessor, ReadsThePcrBase) {
  TsBuilder ts;
  ts.packet(0x100, (int64_t{1} << 32) + 1);
  EXPECT_EQ(MpegTsProcessor::pcrBaseOf(ts.bytes.data()), 4294967297);
  ts.bytes[4] = 6;  // an adaptation field too short for a PCR
  EXPECT_EQ(MpegTsProcessor::pcrBaseOf(ts.bytes.data()), -1);
  ts.bytes[4] = 7;
  ts.bytes[5] = 0;  // no PCR flag
  EXPECT_EQ(MpegTsProcessor::pcrBaseOf(ts.bytes.data()), -1);
  ts.bytes[5] = 0x10;
  ts.bytes[3] = 0x10;  // payload only
  EXPECT_EQ(MpegTsProcessor::pcrBaseOf(ts.bytes.data()), -1);
}

TEST(MpegTsProcessor, DropsMisalignedBuffersAndKeepsPacketsBeforeALostSync) {
  TsBuilder ts;
  for (int i = 0; i < 6; ++i) ts.packet(0x101);
  Chain chain;
  chain.processor.process(ts.bytes.data(), 0);
  chain.processor.process(ts.bytes.data(), 1000);
  EXPECT_EQ(chain.segmenter->getBufferedSize(), 0u);
  ts.bytes[3 * 188] = 0x00;  // the fourth packet lost its sync byte
  chain.processor.process(ts.bytes.data(), ts.bytes.size());
  EXPECT_EQ(chain.segmenter->getBufferedSize(), 3u * 188);
}

// Damaged input: packets with sync bytes but random headers and payloads on the table
// PIDs, mixed into a valid stream. Nothing may crash; errors leave as media exceptions.
TEST(MpegTsProcessor, SurvivesDamagedTables) {
  TsBuilder ts;
  tables(ts);
  std::vector<uint8_t> stream = ts.take();
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
  const uint16_t pids[] = {0, 17, 0x1000, 0x100};
  for (int i = 0; i < 4000; ++i) {
    uint8_t p[188];
    for (auto& b : p) b = next();
    p[0] = 0x47;
    const uint16_t pid = pids[next() % 4];
    p[1] = static_cast<uint8_t>((p[1] & 0xE0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    stream.insert(stream.end(), p, p + 188);
    if (i % 500 == 0) {
      tables(ts);
      auto t = ts.take();
      stream.insert(stream.end(), t.begin(), t.end());
    }
  }
  Chain chain;
  for (size_t at = 0; at < stream.size(); at += 188 * 10) {
    try {
      chain.processor.process(stream.data() + at, std::min<size_t>(188 * 10, stream.size() - at));
    } catch (const datastream::VexaMediaException&) {
      // reported to the reader, which goes on
    }
  }
  EXPECT_GE(chain.processor.getDescription().programs.size(), 1u);
}

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MpegTsProcessor, CutsTheFixtureIntoPlayableSegments) {
  const std::vector<uint8_t> file = readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_aac.ts");
  Chain chain;
  chain.segmenter->setTargetDuration(1);
  chain.feed(file, 100);
  ASSERT_GE(chain.segments.size(), 2u);
  // Back to back, the segments are the file's prefix; each lasts about a second.
  std::vector<uint8_t> joined;
  for (const auto& s : chain.segments) {
    EXPECT_NEAR(static_cast<double>(s.duration), 1000.0, 100.0);
    joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
  }
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), file.begin()));
  EXPECT_EQ(chain.segments[1].start, chain.segments[0].start + static_cast<long>(chain.segments[0].duration));

  // ffprobe finds H.264 and AAC in the second segment (ffmpeg repeats the tables).
  const ::testsupport::TempDir dir;
  const std::string seg = dir.file("seg.ts");
  ::testsupport::writeBytes(seg, chain.segments[1].bytes);
  const auto ffprobe =
      ::testsupport::runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", seg});
  ASSERT_EQ(ffprobe.exitCode, 0);
  const std::string& probe = ffprobe.out;
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
}

}  // namespace

}  // namespace feedtap
