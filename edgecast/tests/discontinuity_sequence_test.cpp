// The discontinuity sequence a resource hands to its playlist windows as they slide.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "edgecast/src/resource/resource.h"

namespace edgecast::resource {
namespace {


TEST(DiscontinuitySequence, GrowsByOneWhenATagLeavesTheWindow) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  // Windows of five segments sliding over discontinuities at 22 and 25.
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 18), 0u);
  EXPECT_EQ(r.noteDiscontinuities(1, {22}, 20), 0u);
  // 22 opens the window: no segment before it, so no tag; the count has taken it.
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 22), 1u);
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 23), 1u);
  EXPECT_EQ(r.noteDiscontinuities(1, {25}, 24), 1u);
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 25), 2u);
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 26), 2u);
  // Another playlist of the track (a late time-shift window) agrees.
  EXPECT_EQ(r.noteDiscontinuities(1, {22, 25}, 21), 0u);
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 24), 1u);
  // Each track counts its own. After a restart the audio track's first fragment (pushed
  // before the first video one) may be number 24 where the video's is 25: the audio window
  // that opens at 24 never shows its tag, and a count shared by number (25, taught by the
  // video windows) moved its count under the same segments (players stopped on
  // "discontinuity sequence mismatch").
  EXPECT_EQ(r.noteDiscontinuities(2, {}, 24), 0u);
  EXPECT_EQ(r.noteDiscontinuities(2, {}, 25), 0u);
  // And MPD windows count theirs.
  EXPECT_EQ(r.notePeriodStarts({}, 26, 3000).discontinuities, 0u);
}

TEST(DiscontinuitySequence, ForgottenOldOnesStillCount) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  std::set<uint32_t> many;
  for (uint32_t s = 1; s <= 5000; ++s) many.insert(s * 2);
  r.noteDiscontinuities(1, many, 0);
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 10001), 5000u);
  EXPECT_EQ(r.noteDiscontinuities(1, {10002}, 10001), 5000u);
  EXPECT_EQ(r.noteDiscontinuities(1, {}, 10002), 5001u);
}

// MPD windows sliding over a restart at 22 (its Period starts at 1000) and a break at 25
// (at 2000): the first Period of each window keeps its id and its start.
TEST(DiscontinuitySequence, MpdWindowsKeepTheirFirstPeriod) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  struct Window {
    std::map<uint32_t, uint64_t> starts;
    uint32_t first;
    uint64_t windowStart;
    uint32_t discontinuities;
    uint64_t start;
  };
  for (const Window& w : std::vector<Window>{
           {{}, 18, 500, 0, 0},
           {{{22, 1000}}, 20, 700, 0, 0},
           {{}, 22, 1000, 1, 1000},  // the window begins with the restart's Period
           {{}, 23, 1200, 1, 1000},  // and slides through it
           {{{25, 2000}}, 24, 1400, 1, 1000},
           {{}, 26, 2300, 2, 2000},
       }) {
    const auto origin = r.notePeriodStarts(w.starts, w.first, w.windowStart);
    EXPECT_EQ(origin.discontinuities, w.discontinuities) << w.first;
    EXPECT_EQ(origin.start, w.start) << w.first;
  }
  // A window taught 30 without its start: the first window after it gives the start, and
  // keeps it.
  EXPECT_EQ(r.notePeriodStarts({{30, 0}}, 28, 3000).discontinuities, 2u);
  EXPECT_EQ(r.notePeriodStarts({}, 32, 4000).start, 4000u);
  EXPECT_EQ(r.notePeriodStarts({}, 33, 4500).start, 4000u);
  EXPECT_EQ(r.notePeriodStarts({{30, 3600}}, 34, 5000).start, 4000u);
}

}  // namespace
}  // namespace edgecast::resource
