/*
 * Checks that adding a delta to the decode times of a fragment works in place and is all or
 * nothing. Hand-built boxes go through a table of cases and are read back with the fragment
 * reader, so a wrong byte shows as a wrong time. A fixture segment is then shifted and measured
 * with ffprobe, which must be installed.
 */
#include "mp4/decode_time.h"

#include <gtest/gtest.h>

#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "mp4/tests/box_builder.h"
#include "mp4/tests/media_tools.h"

namespace {

using namespace mp4::test;

// Version 1 stores 64 bits and the other versions 32, so with version 0 the cast drops the upper
// half of a larger time.
Bytes tfdt(uint8_t version, uint64_t time) {
  return box("tfdt", cat(fullBox(version, 0), version == 1 ? u64(time) : u32(static_cast<uint32_t>(time))));
}
Bytes traf(uint32_t trackId, const Bytes& decodeTime) {
  return box("traf", {box("tfhd", cat(fullBox(0, 0x020000), u32(trackId))), decodeTime});
}

// The decode times of every tfdt, read back with the fragment reader.
std::vector<uint64_t> decodeTimes(const Bytes& data) {
  auto fragments = mp4::readFragments(data);
  // ASSERT_TRUE needs a function returning void, so the failure is recorded here and the next
  // check returns early.
  EXPECT_TRUE(fragments) << fragments.error().message;
  std::vector<uint64_t> out;
  if (!fragments) return out;
  for (const auto& f : *fragments)
    for (const auto& t : f.tracks) out.push_back(t.baseDecodeTime);
  return out;
}

TEST(ShiftDecodeTimes, MovesEveryTrackFragmentOfEveryMoofAndRefusesWhatCannotFit) {
  const uint64_t big = 1'700'000'000ull * 90000;  // seconds since 1970 at 90 kHz: past 32 bits
  struct Case {
    const char* name;
    Bytes data;
    uint64_t delta;
    bool ok;
    std::vector<uint64_t> after;  // when ok
  };
  const Bytes styp = box("styp", cat(text("msdh"), u32(0)));
  // The limit case adds 0x0F to 0xFFFFFFF0 and lands exactly on 0xFFFFFFFF, the largest 32-bit
  // time. The short tfdt declares version 1 but holds only 4 of the 8 time bytes.
  const std::vector<Case> cases = {
      {"64-bit time", box("moof", {traf(1, tfdt(1, 1000))}), big, true, {big + 1000}},
      {"32-bit time that fits", box("moof", {traf(1, tfdt(0, 1000))}), 5000, true, {6000}},
      {"32-bit time that would wrap", box("moof", {traf(1, tfdt(0, 1000))}), big, false, {}},
      {"32-bit time at its limit", box("moof", {traf(1, tfdt(0, 0xFFFFFFF0u))}), 0x0F, true, {0xFFFFFFFFu}},
      {"two trafs, two moofs, boxes between",
       cat(styp, box("moof", {traf(1, tfdt(1, 10)), traf(2, tfdt(1, 20))}), box("mdat", text("xx")),
           box("moof", {traf(1, tfdt(1, 30))})),
       7, true, {17, 27, 37}},
      {"no tfdt at all", box("moof", {box("traf", {box("tfhd", cat(fullBox(0, 0x020000), u32(1)))})}), 7, true, {}},
      {"tfdt cut short", box("moof", {box("traf", {box("tfdt", cat(fullBox(1, 0), u32(5)))})}), 7, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shift edits its input, so it gets a copy and c.data stays for comparison.
    Bytes data = c.data;
    auto moved = mp4::shiftDecodeTimes(data, c.delta);
    ASSERT_EQ(moved.ok(), c.ok) << moved.error().message;
    if (!c.ok) {
      EXPECT_EQ(data, c.data) << "a refused span is left as it was";
      continue;
    }
    EXPECT_EQ(*moved, c.after.size());
    // Without a tfdt the count is 0, but the reader would still list the track, so there is
    // nothing to compare.
    if (!c.after.empty()) {
      EXPECT_EQ(decodeTimes(data), c.after);
    }
  }
}

TEST(ShiftDecodeTimes, FfprobeReadsAFixtureFragmentAtItsNewTime) {
  ASSERT_EQ(::testsupport::missingTools({"ffprobe"}), "");
  const fs::path dir = fs::path(VEXA_FIXTURES_DIR) / "h264_baseline";
  const Bytes init = readFile(dir / "init.mp4");
  Bytes fragment = readFile(dir / "seg-1.m4s");
  const mp4::InitSegment parsed = mp4::parseInitSegment(init);
  ASSERT_TRUE(parsed.movie && !parsed.movie->tracks.empty());
  const uint64_t timescale = parsed.movie->tracks.front().timescale();
  const uint64_t seconds = 1'700'000'000;

  // The init segment goes first because a fragment alone does not describe its codec or timescale.
  const auto probeFirstDts = [&](const Bytes& media) {
    TempDir tmp;
    writeFile(tmp.path() / "one.mp4", cat(init, media));
    return runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts",
                    "-read_intervals", "%+#1", "-of", "csv=p=0", (tmp.path() / "one.mp4").string()});
  };
  const uint64_t before = std::stoull(probeFirstDts(fragment));
  // A tfdt counts in units of the track's timescale, hence the multiplication.
  auto moved = mp4::shiftDecodeTimes(fragment, seconds * timescale);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(std::stoull(probeFirstDts(fragment)), before + seconds * timescale);
}

}  // namespace
