// The grid ingests cut and number segments on: a time's cell, the tolerance before a line,
// and recognising the grid that numbered a segment.
#include "transport/resource/segment_grid.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMs = resource::kTicksPerMillisecond;
constexpr uint64_t kLine = 1'700'000'000ULL * resource::kTicksPerSecond;  // a line of every grid up to 10 s

TEST(SegmentGrid, ATimeJustBeforeALineIsOnItAndOneFrameBeforeIsNot) {
  struct Case {
    const char* what;
    uint64_t time;
    uint64_t seconds;
    uint64_t cell;
  } cases[] = {
      {"on the line", kLine, 2, kLine / 20000},
      {"3 ms after it", kLine + 3 * kMs, 2, kLine / 20000},
      {"3 ms before it (re-stamped jitter)", kLine - 3 * kMs, 2, kLine / 20000},
      {"5 ms before it", kLine - 5 * kMs, 2, kLine / 20000},
      {"a tick more than 5 ms before it", kLine - 5 * kMs - 1, 2, kLine / 20000 - 1},
      {"a 60 fps frame before it", kLine - 16 * kMs, 2, kLine / 20000 - 1},
      {"the middle of a cell", kLine + 10000, 2, kLine / 20000},
      {"a 10 s grid, 4 ms before its line", kLine - 4 * kMs, 10, kLine / 100000},
      {"a grid of 0 s is one of 1 s", kLine + 15000, 0, kLine / 10000 + 1},
      {"the epoch", 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resource::gridCell(c.time, c.seconds), c.cell);
    // The cell begins where its times begin.
    EXPECT_LE(resource::gridLine(c.cell, c.seconds), c.time);
    EXPECT_GT(resource::gridLine(c.cell + 1, c.seconds), c.time);
    EXPECT_EQ(resource::gridCell(resource::gridLine(c.cell + 1, c.seconds) - 1, c.seconds), c.cell);
  }
}

TEST(SegmentGrid, TheGridThatNumberedASegmentIsRecognisedWithinTheTolerance) {
  struct Case {
    const char* what;
    uint64_t time;
    uint64_t number;
    uint32_t seconds;  // 0: no grid numbers it so
  } cases[] = {
      {"on a 2 s line", kLine, kLine / 20000, 2},
      {"3 ms before a 2 s line", kLine - 3 * kMs, kLine / 20000, 2},
      {"20 ms into a 6 s cell", kLine + 6 * 10000 + 20 * kMs, kLine / 60000 + 1, 6},
      {"a storage's own number", kLine, 17, 0},
      {"number 0", kLine, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resource::gridSecondsOf(c.time, c.number), c.seconds);
  }
}

}  // namespace
