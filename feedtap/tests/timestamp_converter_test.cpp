// PCR to wall-clock conversion: unwrap across the 33-bit wrap, re-anchoring on jumps.
#include "feedtap/src/mpegts/timestamp_converter.h"

#include <gtest/gtest.h>

#include "transport/tests/test_support.h"

namespace feedtap {

namespace {

using mpegts::TimestampConverter;

constexpr int64_t kTicksPerMs = 90;
constexpr int64_t kWallStart = int64_t{1700000000000} * kTicksPerMs;

struct FakeClock {
  int64_t now = kWallStart;
  TimestampConverter::Clock clock() {
    return [this] { return now; };
  }
};

TEST(TimestampConverter, FirstPcrGivesTheWallClock) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  EXPECT_EQ(converter.convert(123456789, true), kWallStart / kTicksPerMs);
}

TEST(TimestampConverter, FollowsTheStreamClockNotTheWallClock) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  const int64_t first = converter.convert(1000000, true);
  wall.now += 5 * 90000;  // the wall clock runs away; the output follows the PCR
  EXPECT_EQ(converter.convert(1000000 + 40 * kTicksPerMs, true), first + 40);
  EXPECT_EQ(converter.convert(1000000 + 80 * kTicksPerMs, true), first + 80);
}

// A step forward of more than a second and up to kMaxHole is input lost on the way: the
// output goes on with the stream's clock, whatever the wall clock says. Beyond that it is a
// new time line, re-anchored to the wall clock.
TEST(TimestampConverter, LostInputGoesOnWithTheStreamClockALongerJumpReanchorsToNow) {
  struct Case {
    const char* name;
    int64_t step;  // 90 kHz ticks
    bool reanchors;
  } cases[] = {
      {"exactly one second", 90000, false},
      {"two seconds", 180000, false},
      {"the longest hole", TimestampConverter::kMaxHole, false},
      {"one tick more", TimestampConverter::kMaxHole + 1, true},
      {"an hour", int64_t{3600} * 90000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    const int64_t first = converter.convert(1000000, true);
    wall.now += 3777 * kTicksPerMs;  // the wall clock says something else again
    bool discontinuity = true;
    const int64_t out = converter.convert(static_cast<uint64_t>(1000000 + c.step), true, &discontinuity);
    EXPECT_EQ(discontinuity, c.reanchors);
    const int64_t expected = c.reanchors ? wall.now / kTicksPerMs : first + c.step / kTicksPerMs;
    EXPECT_EQ(out, expected);
    // And it follows the stream from there.
    EXPECT_EQ(converter.convert(static_cast<uint64_t>(1000000 + c.step + 3600), true, &discontinuity), expected + 40);
    EXPECT_FALSE(discontinuity);
  }
}

// A file read faster than real time is ahead of the wall clock: after a jump either way
// the output goes on one step after the last one instead of going back.
TEST(TimestampConverter, AfterAJumpTheOutputNeverGoesBack) {
  for (int64_t jump : {int64_t{-3600} * 90000, int64_t{-5} * 90000, int64_t{7200} * 90000, int64_t{-1}}) {
    SCOPED_TRACE(jump);
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    int64_t pcr = 400000000;
    int64_t last = converter.convert(static_cast<uint64_t>(pcr), true);
    for (int i = 0; i < 100; ++i) last = converter.convert(static_cast<uint64_t>(pcr += 3600), true);
    bool discontinuity = false;
    const int64_t after = converter.convert(static_cast<uint64_t>(pcr + jump), true, &discontinuity);
    EXPECT_TRUE(discontinuity);
    EXPECT_EQ(after, last + 40);
    EXPECT_EQ(converter.convert(static_cast<uint64_t>(pcr + jump + 3600), true), after + 40);
  }
}

TEST(TimestampConverter, BackwardJumpReanchorsToo) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  converter.convert(50000000, true);
  wall.now += 1234 * kTicksPerMs;
  EXPECT_EQ(converter.convert(50000000 - 3 * 90000, true), wall.now / kTicksPerMs);
}

TEST(TimestampConverter, WithoutCheckJumpNothingReanchors) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  const int64_t first = converter.convert(1000000, false);
  wall.now += 90000;
  EXPECT_EQ(converter.convert(1000000 + 10 * 90000, false), first + 10000);
}

TEST(TimestampConverter, KeepsRisingAcrossThe33BitWrap) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  const int64_t wrap = TimestampConverter::kWrap;
  int64_t pcr = wrap - 5 * 40 * kTicksPerMs;
  int64_t last = converter.convert(static_cast<uint64_t>(pcr), true);
  for (int i = 0; i < 10; ++i) {
    pcr = (pcr + 40 * kTicksPerMs) % wrap;
    const int64_t out = converter.convert(static_cast<uint64_t>(pcr), true);
    EXPECT_EQ(out, last + 40) << "step " << i;
    last = out;
  }
  EXPECT_LT(pcr, wrap / 2);  // the counter did wrap
}

TEST(TimestampConverter, UnwrapPicksTheNearestMultiple) {
  TimestampConverter converter;
  const int64_t wrap = TimestampConverter::kWrap;
  EXPECT_EQ(converter.unwrap(wrap - 10), wrap - 10);
  EXPECT_EQ(converter.unwrap(5), wrap + 5);
  EXPECT_EQ(converter.unwrap(wrap - 20), wrap - 20);  // small step back, not a wrap
}

TEST(TimestampConverter, NegativeUnwrapTakesTheValueAsItIs) {
  TimestampConverter converter;
  EXPECT_EQ(converter.unwrap(100), 100);
  // Just below the wrap, nearest to 100 means one wrap down, below zero: a jump of more
  // than 2^32 ticks, taken as it comes (the converter re-anchors on it).
  EXPECT_EQ(converter.unwrap(TimestampConverter::kWrap - 100), TimestampConverter::kWrap - 100);
  // And the values after it go on from there.
  EXPECT_EQ(converter.unwrap(TimestampConverter::kWrap - 10), TimestampConverter::kWrap - 10);
  EXPECT_EQ(converter.unwrap(20), TimestampConverter::kWrap + 20);
}

// A source that keeps jumping by more than 2^32 ticks goes on being converted, each jump
// a discontinuity, and the warning about it does not flood the log.
TEST(TimestampConverter, JumpsOfMoreThanHalfTheRangeAreDiscontinuitiesWithALimitedWarning) {
  testsupport::CapturedLog log;
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  const int64_t far = (int64_t{1} << 32) + 1000000;
  int64_t last = converter.convert(100, true);
  for (int i = 0; i < 200; ++i) {
    bool discontinuity = false;
    const int64_t pcr = i % 2 == 0 ? far + i * 3600 : 100 + i * 3600;
    const int64_t out = converter.convert(static_cast<uint64_t>(pcr), true, &discontinuity);
    EXPECT_TRUE(discontinuity) << i;
    EXPECT_GT(out, last) << i;
    last = out;
  }
  EXPECT_EQ(log.count("Clamping negative recovered PTS"), 1u);
}

}  // namespace

}  // namespace feedtap
