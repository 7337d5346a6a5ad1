// The one numbering of a resource's segments that players get, across storages that number
// the same segments differently, with small differences in their times, holes, lag and
// restarts.

#include "edgecast/src/resource/sequence_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace edgecast::resource {
namespace {

constexpr uint64_t kSecond = 10000;
constexpr uint64_t kStart = 17000000000000;  // the start of segment 0 of the stream
constexpr uint64_t kDuration = 2 * kSecond;

// `count` 2 s segments of a storage from the stream's segment `index` on, numbered by that
// storage from `sequence`, with the storage's times `skew` ticks off the stream's.
std::vector<SequenceMap::Segment> window(uint64_t index, uint32_t sequence, size_t count, int64_t skew = 0) {
  std::vector<SequenceMap::Segment> segments;
  for (size_t i = 0; i < count; ++i) {
    segments.push_back({static_cast<uint64_t>(static_cast<int64_t>(kStart + (index + i) * kDuration) + skew), kDuration,
                        static_cast<uint32_t>(sequence + i)});
  }
  return segments;
}

TEST(SequenceMap, PlayersKeepOneNumberingWhicheverStorageIsRead) {
  struct Step {
    const char* what;
    std::string storage;
    std::vector<SequenceMap::Segment> segments;
    uint32_t first;  // the number players get for the window's first segment
  };
  // Storage a numbers stream segment i as i + 1, storage b (fed by another ingest, its times
  // 12 ms later) as i + 501; a after its restart lost segment 20 and numbers the rest one
  // lower. A storage never read before numbers from the nearest segment players saw.
  const std::vector<Step> steps = {
      {"the first storage read numbers the stream", "a", window(10, 11, 4), 11},
      {"its window slides on", "a", window(11, 12, 4), 12},
      {"another storage's window of the same moment", "b", window(12, 513, 4, 120), 13},
      {"it slides on", "b", window(13, 514, 4, 120), 14},
      {"its segment that players have not seen yet", "b", window(16, 517, 1, 120), 17},
      {"a lagging storage never takes players back", "a", window(12, 13, 4), 13},
      // Numbered as a numbered before, which still follows what players saw.
      {"a storage back after an outage, one segment lost", "a", window(21, 21, 4), 21},
      {"the other storage again, past the numbers seen", "b", window(23, 524, 4, 120), 23},
      // As b numbered its last window: players saw nothing there.
      {"an old window of b", "b", window(1, 502, 3, 120), 1},
      {"a storage never read, a minute and a half later", "c",
       window(70, 9001, 2, -50), 70},
  };
  SequenceMap map;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(map.number(step.storage, step.segments), step.first);
  }
  EXPECT_EQ(map.number("a", {}), 0u);
}

// The numbers of one window follow one another, also across a hole.
TEST(SequenceMap, AWindowIsNumberedOneAfterTheOther) {
  SequenceMap map;
  std::vector<SequenceMap::Segment> holed = window(0, 1, 2);
  holed.push_back(window(3, 3, 1).front());  // segment 2 missing from the storage
  EXPECT_EQ(map.number("a", holed), 1u);
  // Seen again, the segment after the hole keeps its number.
  EXPECT_EQ(map.number("a", window(3, 3, 2)), 3u);
}

}  // namespace
}  // namespace edgecast::resource
