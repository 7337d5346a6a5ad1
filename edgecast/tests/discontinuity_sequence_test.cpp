// The discontinuity sequence a resource hands to its playlist windows as they slide.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "edgecast/src/resource/resource.h"

namespace edgecast::resource {
namespace {


// Segment n of a stream of 1 s segments starts at n seconds (1/10000 s); a second storage's
// ingest cut the same segments 5 ms later.
constexpr uint64_t at(uint64_t n, uint64_t skew = 0) { return n * 10000 + skew; }
constexpr uint64_t kSlack = 4999;
constexpr uint64_t kSkew = 50;

uint32_t count(MediaResource& r, uint16_t track, const std::vector<uint64_t>& starts, uint64_t first, uint64_t slack) {
  return r.noteDiscontinuities(track, starts, first, slack).count;
}

TEST(DiscontinuitySequence, GrowsByOneWhenATagLeavesTheWindow) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  // Windows of five segments sliding over discontinuities at 22 and 25.
  EXPECT_EQ(count(r, 1, {}, at(18), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {at(22)}, at(20), kSlack), 0u);
  // 22 opens the window: no segment before it, so no tag; the count has taken it.
  EXPECT_EQ(count(r, 1, {}, at(22), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {}, at(23), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {at(25)}, at(24), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {}, at(25), kSlack), 2u);
  EXPECT_EQ(count(r, 1, {}, at(26), kSlack), 2u);
  // Another playlist of the track (a late time-shift window) agrees.
  EXPECT_EQ(count(r, 1, {at(22), at(25)}, at(21), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {}, at(24), kSlack), 1u);
  // Each track counts its own. After a restart the audio track's first fragment (pushed
  // before the first video one) may start a segment earlier: the audio window that opens
  // there never shows its tag, and a count shared with the video moved its count under the
  // same segments (players stopped on "discontinuity sequence mismatch").
  EXPECT_EQ(count(r, 2, {}, at(24), kSlack), 0u);
  EXPECT_EQ(count(r, 2, {}, at(25), kSlack), 0u);
}

// Windows read from a second storage, whose segments start 5 ms later, after a failover:
// the discontinuities they show are the ones known, and their first segments are counted as
// the first storage's.
TEST(DiscontinuitySequence, TheSameSegmentFromAnotherStorageIsTheSameDiscontinuity) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  EXPECT_EQ(count(r, 1, {at(22)}, at(20), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {at(22, kSkew)}, at(21, kSkew), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {}, at(22, kSkew), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {}, at(22), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {at(25, kSkew)}, at(23, kSkew), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {at(25)}, at(24), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {}, at(25), kSlack), 2u);
  EXPECT_EQ(count(r, 1, {}, at(25, kSkew), kSlack), 2u);
}

// Sessions are known per track, from windows and walks alike.
TEST(DiscontinuitySequence, SessionsAreKnownPerTrack) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  EXPECT_FALSE(r.knowsSession(1, 1700000000));
  r.noteSessions(1, {1700000000, 1700000600});
  EXPECT_TRUE(r.knowsSession(1, 1700000000));
  EXPECT_TRUE(r.knowsSession(1, 1700000600));
  EXPECT_FALSE(r.knowsSession(1, 1700000300));
  EXPECT_FALSE(r.knowsSession(2, 1700000000));
}

// Once a span of the time line is known (windows listed, the storages read before them), a
// time-shifted window further back teaches nothing of its holes: that would move the count
// of the live window under its players. Spans that meet the known one extend it.
TEST(DiscontinuitySequence, AWindowBeforeTheKnownSpanTeachesNothing) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  EXPECT_EQ(r.coverage(1).to, 0u);
  r.cover(1, at(100), at(110), kSlack);
  EXPECT_EQ(count(r, 1, {at(105)}, at(104), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {}, at(108), kSlack), 1u);
  EXPECT_EQ(count(r, 1, {at(50)}, at(48), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {}, at(108), kSlack), 1u);
  r.cover(1, at(110), at(115), kSlack);  // meets it
  r.cover(1, at(130), at(135), kSlack);  // does not: the span between is not known
  EXPECT_EQ(r.coverage(1).from, at(100));
  EXPECT_EQ(r.coverage(1).to, at(115));
  EXPECT_EQ(r.coverage(2).to, 0u);
}

// What a storage told late of the stored time line (one not waited for) counts for the
// windows counted after it, also before the known span (a session only that storage still
// holds), once: the same start told again, or by another storage a few ms apart, is the same.
TEST(DiscontinuitySequence, WhatAStorageToldLateCountsFromThenOn) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  r.cover(1, at(100), at(110), kSlack);
  EXPECT_EQ(count(r, 1, {at(105)}, at(104), kSlack), 0u);
  EXPECT_EQ(count(r, 1, {}, at(108), kSlack), 1u);
  r.noteStoredDiscontinuities(1, {at(40), at(105, kSkew)}, kSlack);
  EXPECT_EQ(count(r, 1, {}, at(108), kSlack), 2u);
  r.noteStoredDiscontinuities(1, {at(40, kSkew)}, kSlack);
  EXPECT_EQ(count(r, 1, {}, at(109), kSlack), 2u);
  EXPECT_EQ(count(r, 2, {}, at(109), kSlack), 0u);
}

TEST(DiscontinuitySequence, ForgottenOldOnesStillCount) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  std::vector<uint64_t> many;
  for (uint64_t s = 1; s <= 5000; ++s) many.push_back(at(s * 2));
  r.noteDiscontinuities(1, many, 0, kSlack);
  EXPECT_EQ(count(r, 1, {}, at(10001), kSlack), 5000u);
  EXPECT_EQ(count(r, 1, {at(10002)}, at(10001), kSlack), 5000u);
  EXPECT_EQ(count(r, 1, {}, at(10002), kSlack), 5001u);
}

// MPD windows sliding over a restart at 22 and a break at 25: the first Period of each
// window keeps its id and its start, which is where its discontinuity began it.
TEST(DiscontinuitySequence, MpdWindowsKeepTheirFirstPeriod) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  struct Window {
    std::vector<uint64_t> starts;
    uint64_t first;
    uint32_t count;
    uint64_t start;
  };
  for (const Window& w : std::vector<Window>{
           {{}, at(18), 0, 0},
           {{at(22)}, at(20), 0, 0},
           {{}, at(22), 1, at(22)},  // the window begins with the restart's Period
           {{}, at(23), 1, at(22)},  // and slides through it
           {{at(25)}, at(24), 1, at(22)},
           {{}, at(26), 2, at(25)},
           {{}, at(26, kSkew), 2, at(25)},  // read from the other storage
       }) {
    const auto origin = r.noteDiscontinuities(1, w.starts, w.first, kSlack);
    EXPECT_EQ(origin.count, w.count) << w.first;
    EXPECT_EQ(origin.start, w.start) << w.first;
  }
}

}  // namespace
}  // namespace edgecast::resource
