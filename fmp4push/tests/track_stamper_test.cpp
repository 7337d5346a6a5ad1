/*
 * Stamps recorded fixture segments and compares the result with values worked out from the raw
 * segment. Each test builds a stamper from a track's init segment, then hands it segments with an
 * origin in 1/10000 s. A stamped segment carries its time twice, as a sync time in 1/10000 s and
 * as a decode time in the track's own time scale, and both must move by the origin. ffprobe reads
 * one result too, so the checks do not rest on the project's own MP4 reader alone.
 */
#include "fmp4push/src/origin_keeper.h"
#include "fmp4push/src/track_stamper.h"

#include <gtest/gtest.h>

#include <numeric>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp4/fragment_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, so a wrong name is not reported here.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(fs::path(VEXA_FIXTURES_DIR) / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(TrackStamper, PutsEachFixtureSegmentOnTheStorageClockWithItsSampleDurations) {
  // Whole seconds, and a part of a second that both time scales say (a quarter).
  for (const uint64_t origin : {uint64_t{1'700'000'000} * 10000, uint64_t{1'700'000'000} * 10000 + 2500})
  for (const std::string track : {"h264_baseline", "aac_lc"}) {
    SCOPED_TRACE(track + " at " + std::to_string(origin));
    const std::vector<uint8_t> init = fixture(track + "/init.mp4");
    auto stamper = fmp4push::TrackStamper::fromInit(init);
    ASSERT_TRUE(stamper) << stamper.error().message;
    const uint64_t timescale = stamper->timescale();
    uint64_t previousEnd = 0;
    for (int i = 0; fs::exists(fs::path(VEXA_FIXTURES_DIR) / track / ("seg-" + std::to_string(i) + ".m4s")); ++i) {
      const std::vector<uint8_t> segment = fixture(track + "/seg-" + std::to_string(i) + ".m4s");
      auto samples = mp4::readFragments(segment, mp4::parseInitSegment(init).movie->trackExtends);
      ASSERT_TRUE(samples);
      const mp4::TrackFragment& raw = samples->front().tracks.front();
      uint64_t length = 0;
      for (const auto& s : raw.samples) length += s.duration;

      auto stamped = stamper->stamp(segment, origin);
      ASSERT_TRUE(stamped) << stamped.error().message;
      // Multiplying first leaves a single rounding down at the end: at a time scale of 90000,
      // decode time 3003 is 333.67 units and counts as 333.
      EXPECT_EQ(stamped->syncTime, origin + raw.baseDecodeTime * 10000 / timescale);
      // The duration is the difference of two rounded ends, not a rounded length. At 90000,
      // samples from 3003 to 6006 run from 333 to 667, which is 334; converting 3003 ticks alone
      // would give 333 and leave a hole of one unit before the next segment.
      EXPECT_EQ(stamped->duration, (raw.baseDecodeTime + length) * 10000 / timescale -
                                       raw.baseDecodeTime * 10000 / timescale);
      // Consecutive segments meet on the storage clock.
      if (i > 0) {
        EXPECT_EQ(stamped->syncTime, previousEnd);
      }
      previousEnd = stamped->syncTime + stamped->duration;
      auto moved = mp4::readFragments(stamped->bytes, mp4::parseInitSegment(init).movie->trackExtends);
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->front().tracks.front().baseDecodeTime, raw.baseDecodeTime + origin * timescale / 10000);
    }
  }
}

TEST(TrackStamper, FfprobeReadsTheStampedSegmentsAtTheirStorageTimes) {
  ASSERT_EQ(testsupport::missingTools({"ffprobe"}), "");
  const uint64_t origin = uint64_t{1'700'000'000} * 10000;
  const std::vector<uint8_t> init = fixture("h264_baseline/init.mp4");
  auto stamper = fmp4push::TrackStamper::fromInit(init);
  ASSERT_TRUE(stamper);
  auto stamped = stamper->stamp(fixture("h264_baseline/seg-1.m4s"), origin);
  ASSERT_TRUE(stamped);
  testsupport::TempDir dir;
  // A media segment does not describe its track, so the init segment goes in front to make a file
  // ffprobe can open.
  std::ofstream out(dir.file("one.mp4"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(init.data()), static_cast<std::streamsize>(init.size()));
  out.write(reinterpret_cast<const char*>(stamped->bytes.data()), static_cast<std::streamsize>(stamped->bytes.size()));
  out.close();
  const std::string first = testsupport::toolOutput({"ffprobe", "-v", "error", "-show_entries", "packet=dts_time",
                                                     "-read_intervals", "%+#1", "-of", "csv=p=0", dir.file("one.mp4")});
  // ffprobe's seconds against the storage time in 1/10000 s.
  EXPECT_NEAR(std::stod(first), static_cast<double>(stamped->syncTime) / 10000, 0.001) << first;
}

TEST(TrackStamper, RefusesWhatItCannotStamp) {
  EXPECT_FALSE(fmp4push::TrackStamper::fromInit(std::vector<uint8_t>{1, 2, 3}));
  auto stamper = fmp4push::TrackStamper::fromInit(fixture("h264_baseline/init.mp4"));
  ASSERT_TRUE(stamper);
  // An init segment holds no samples to stamp; neither does a cut fragment.
  EXPECT_FALSE(stamper->stamp(fixture("h264_baseline/init.mp4"), 1));
  std::vector<uint8_t> cut = fixture("h264_baseline/seg-0.m4s");
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(stamper->stamp(cut, 1));
}

// An origin with a part of a second moves the decode times by it exactly where the time scale
// says it (a whole number of the grain), and to the tick before where it does not.
TEST(TrackStamper, APartOfASecondMovesTheDecodeTimesToATick) {
  const std::vector<uint8_t> init = fixture("aac_lc/init.mp4");
  auto audio = fmp4push::TrackStamper::fromInit(init);
  ASSERT_TRUE(audio);
  const uint64_t timescale = audio->timescale();
  // The grain is the smallest step of 1/10000 s that makes a whole number of ticks. A time scale
  // of 48000 shares the factor 2000 with 10000, so its grain is 5, or 24 ticks; 90000 has a grain
  // of 1.
  const uint64_t grain = 10000 / std::gcd(uint64_t{10000}, timescale);
  ASSERT_GT(grain, 1u) << timescale;
  EXPECT_EQ(fmp4push::grainFor(std::vector<uint32_t>{90'000, audio->timescale()}), grain);
  EXPECT_EQ(fmp4push::grainFor(std::vector<uint32_t>{90'000, 1'000}), 10u);
  EXPECT_EQ(fmp4push::grainFor(std::vector<uint32_t>{1}), 10000u);
  const std::vector<uint8_t> segment = fixture("aac_lc/seg-0.m4s");
  const uint64_t raw = mp4::readFragments(segment, mp4::parseInitSegment(init).movie->trackExtends)
                           ->front().tracks.front().baseDecodeTime;
  const uint64_t second = uint64_t{1'700'000'000} * 10000;
  // Three parts on the grain, then two off it, which is why the grain must exceed 1. For a grain
  // of 5 they are 0, 5, 9995, 1 and 4.
  for (const uint64_t part : {uint64_t{0}, grain, 9999 / grain * grain, uint64_t{1}, grain - 1}) {
    SCOPED_TRACE(part);
    auto stamped = audio->stamp(segment, second + part);
    ASSERT_TRUE(stamped) << stamped.error().message;
    // The sync time keeps the whole part even where the decode time rounds down.
    EXPECT_EQ(stamped->syncTime, second + part + raw * 10000 / timescale);
    const uint64_t moved = mp4::readFragments(stamped->bytes, mp4::parseInitSegment(init).movie->trackExtends)
                               ->front().tracks.front().baseDecodeTime;
    // At 48000 a part of 5 adds exactly 24 ticks, while a part of 1 is 4.8 ticks and adds 4.
    EXPECT_EQ(moved, raw + 1'700'000'000 * timescale + part * timescale / 10000);
    EXPECT_EQ(part * timescale % 10000 == 0, part % grain == 0);
  }
}

}  // namespace
