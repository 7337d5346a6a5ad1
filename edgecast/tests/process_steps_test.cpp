// The steps the request processes share, where one rule now serves several processes.

#include "edgecast/src/server/process_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "edgecast/src/manifest/segment_record.h"

namespace edgecast::server {
namespace {

// A record whose tracks last the given ticks each (track ids 1, 2, ...).
std::shared_ptr<manifest::SegmentRecord> recordOf(const std::vector<uint64_t>& durations) {
  auto record = std::make_shared<manifest::SegmentRecord>(1);
  uint16_t track = 1;
  for (uint64_t duration : durations) {
    resource::ResourceEntry entry;
    entry.trackId = track++;
    entry.syncTime = 17000000000000;
    entry.duration = duration;
    entry.sequence = 7;
    record->addFragment(entry);
  }
  return record;
}

// One lifetime for live media playlists, master playlists and MPDs: the first segment's
// shortest track in whole seconds, at most a day (media playlists had no cap before).
TEST(PlaylistCacheLifetime, ShortestTrackInWholeSecondsAtMostADay) {
  struct Case {
    const char* name;
    std::vector<uint64_t> durations;  // ticks per track
    unsigned seconds;
  };
  const std::vector<Case> cases = {
      {"no track", {}, 0},
      {"zero duration", {0}, 0},
      {"under a second", {9999}, 0},
      {"whole seconds rounded down", {65000}, 6},
      {"the shortest track", {60000, 40000}, 4},
      {"a day", {864000000}, 86400},
      {"longer than a day", {3 * 864000000ULL}, 86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(playlistCacheLifetime(*recordOf(c.durations)), c.seconds) << c.name;
  }
}

// While no storage answers, a live playlist is answered again as long as players wait for
// one that does not move: the hold period, and four target durations when they are longer.
TEST(StaleKeepSeconds, TheHoldPeriodAndAtLeastFourTargetDurations) {
  struct Case {
    const char* name;
    double target;
    uint64_t hold;
    unsigned seconds;
  };
  const std::vector<Case> cases = {
      {"1 s segments", 1.0, 30, 30},
      {"2 s segments", 2.0, 30, 30},
      {"10 s segments", 10.0, 30, 40},
      {"a longer hold", 6.0, 60, 60},
      {"no hold", 1.5, 0, 8},
      {"no target duration", 0.0, 0, 4},
      {"a hold beyond a day", 2.0, 10 * 86400, 86400},
  };
  for (const Case& c : cases) EXPECT_EQ(staleKeepSeconds(c.target, c.hold), c.seconds) << c.name;
}

}  // namespace
}  // namespace edgecast::server
