// PCR to wall-clock conversion: unwrap across the 33-bit wrap, re-anchoring on jumps.
#include "feedtap/src/mpegts/timestamp_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

// Where a source not on UTC is pinned, in ms: the wall clock `now`, to the nearest whole
// second of the source's clock at `input` (both 90 kHz ticks).
int64_t pinnedMs(int64_t now, int64_t input) {
  constexpr int64_t kSecond = 90000;
  const int64_t a = now - input + kSecond / 2;
  const int64_t seconds = a >= 0 ? a / kSecond : -((-a + kSecond - 1) / kSecond);
  return (input + seconds * kSecond) / kTicksPerMs;
}

// A source not on UTC is pinned to the wall clock at its first PCR, to a whole second of its
// own clock: readers of it whose clocks (and paths) differ by a few ms give the same times,
// whenever each started.
TEST(TimestampConverter, FirstPcrIsPinnedToTheWallClockByAWholeSecondOfTheSourcesClock) {
  for (const int64_t input : {int64_t{123456789}, int64_t{90000} * 7, int64_t{90000} * 7 + 45000 - 1}) {
    SCOPED_TRACE(input);
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    const int64_t out = converter.convert(static_cast<uint64_t>(input), true);
    EXPECT_EQ(out, pinnedMs(kWallStart, input));
    EXPECT_LE(std::llabs(out - kWallStart / kTicksPerMs), 500);
    EXPECT_FALSE(converter.epochLocked());
  }
  // Two readers, the second started 3 s later with its clock 4 ms ahead and the packets
  // reaching it 2 ms later.
  FakeClock wallA;
  FakeClock wallB;
  TimestampConverter a(wallA.clock());
  TimestampConverter b(wallB.clock());
  const int64_t source = 987654321;  // the source's clock at the wall clock's kWallStart
  std::vector<int64_t> outA;
  std::vector<int64_t> outB;
  for (int i = 0; i < 200; ++i) {
    const int64_t pcr = source + i * 40 * kTicksPerMs;
    wallA.now = kWallStart + i * 40 * kTicksPerMs + 5 * kTicksPerMs;
    wallB.now = wallA.now + 6 * kTicksPerMs;
    outA.push_back(a.convert(static_cast<uint64_t>(pcr), true));
    if (i >= 75) outB.push_back(b.convert(static_cast<uint64_t>(pcr), true));
  }
  EXPECT_EQ(std::vector<int64_t>(outA.begin() + 75, outA.end()), outB);
}

TEST(TimestampConverter, FollowsTheStreamClockNotTheWallClock) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  const int64_t first = converter.convert(1000000, true);
  wall.now += 5 * 90000;  // the wall clock runs away; the output follows the PCR
  EXPECT_EQ(converter.convert(1000000 + 40 * kTicksPerMs, true), first + 40);
  EXPECT_EQ(converter.convert(1000000 + 80 * kTicksPerMs, true), first + 80);
}

// One PCR as it reaches the converter: its value and the wall clock then, both 90 kHz ticks
// from the start of the case.
struct Arrival {
  int64_t pcr;
  int64_t wall;
};

// `count` frames 40 ms apart, arriving in real time, from (pcr, wall) on.
void realTime(std::vector<Arrival>& out, int64_t pcr, int64_t wall, int count) {
  for (int i = 0; i < count; ++i) out.push_back({pcr + i * 3600, wall + i * 3600});
}

// A step forward of more than a second is input lost on the way only where the wall clock
// moved about as far (within kHoleTolerance): the output then goes on with the stream's
// clock. Any other step is a discontinuity, re-anchored to the wall clock, so that neither a
// burst of timestamps far ahead (a corrupted stretch, a backup encoder whose clock is ahead)
// nor two senders on one port ever leave the time line ahead of the wall clock. Each case is
// 2 s of frames in real time, then what the case sends, then 2 s more.
TEST(TimestampConverter, AForwardStepIsLostInputOnlyWhereTheWallClockMovedAsFar) {
  constexpr int64_t kS = 90000;
  struct Case {
    const char* name;
    std::function<void(std::vector<Arrival>&, int64_t pcr, int64_t wall)> middle;
    int discontinuities;
    bool holes;         // a step was taken as lost input
    int64_t maxLeadMs;  // the most any output may lie ahead of the wall clock
  } cases[] = {
      {"2 s lost", [](auto& out, int64_t p, int64_t w) { realTime(out, p + 2 * kS, w + 2 * kS, 1); }, 0, true, 500},
      {"3 s lost, arriving 0.9 s late", [](auto& out, int64_t p, int64_t w) { realTime(out, p + 3 * kS, w + 39 * kS / 10, 1); }, 0, true, 500},
      {"3 s lost, arriving 0.9 s early", [](auto& out, int64_t p, int64_t w) { realTime(out, p + 3 * kS, w + 21 * kS / 10, 1); }, 0, true, 1400},
      {"3 s of clock in 4.2 s of wall clock", [](auto& out, int64_t p, int64_t w) { realTime(out, p + 3 * kS, w + 42 * kS / 10, 1); }, 1, false, 500},
      {"a minute lost", [](auto& out, int64_t p, int64_t w) { realTime(out, p - 3600 + 60 * kS, w - 3600 + 60 * kS, 1); }, 0, true, 500},
      {"a minute and a tick", [](auto& out, int64_t p, int64_t w) { realTime(out, p - 3600 + 60 * kS + 1, w - 3600 + 60 * kS + 1, 1); }, 1, false, 500},
      {"+59 s for half a second",
       [](auto& out, int64_t p, int64_t w) {
         realTime(out, p + 59 * kS, w, 12);
         realTime(out, p + 12 * 3600, w + 12 * 3600, 1);
       },
       2, false, 600},
      {"+2 s for half a second",
       [](auto& out, int64_t p, int64_t w) {
         realTime(out, p + 2 * kS, w, 12);
         realTime(out, p + 12 * 3600, w + 12 * 3600, 1);
       },
       2, false, 600},
      // The first is within what lost input explains; the time line keeps that lead but takes
      // no more.
      {"+1 s for half a second, ten times",
       [](auto& out, int64_t p, int64_t w) {
         for (int i = 0; i < 10; ++i, p += 24 * 3600, w += 24 * 3600) {
           realTime(out, p + kS, w, 12);
           realTime(out, p + 12 * 3600, w + 12 * 3600, 12);
         }
       },
       19, true, 1600},
      {"a second sender 30 s ahead on the same port",
       [](auto& out, int64_t p, int64_t w) {
         for (int i = 0; i < 201; ++i) out.push_back({p + (i / 2) * 3600 + (i % 2) * 30 * kS, w + i * 1800});
       },
       200, false, 600},
      {"a second sender 30 s behind on the same port",
       [](auto& out, int64_t p, int64_t w) {
         for (int i = 0; i < 201; ++i) out.push_back({p + (i / 2) * 3600 - (i % 2) * 30 * kS, w + i * 1800});
       },
       200, false, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    std::vector<Arrival> arrivals;
    const int64_t pcr0 = 1000000;
    realTime(arrivals, pcr0, 0, 50);
    c.middle(arrivals, arrivals.back().pcr + 3600, arrivals.back().wall + 3600);
    realTime(arrivals, arrivals.back().pcr + 3600, arrivals.back().wall + 3600, 50);
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    int discontinuities = 0;
    int64_t last = 0;
    int64_t maxLead = INT64_MIN;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      wall.now = kWallStart + arrivals[i].wall;
      bool discontinuity = false;
      const int64_t out = converter.convert(static_cast<uint64_t>(arrivals[i].pcr), true, &discontinuity);
      maxLead = std::max(maxLead, out - wall.now / kTicksPerMs);
      if (i > 0) {
        EXPECT_GT(out, last) << i;
        // Outside the breaks the output keeps the stream's spacing, holes included.
        if (!discontinuity) {
          EXPECT_EQ(out - last, (arrivals[i].pcr - arrivals[i - 1].pcr) / kTicksPerMs) << i;
        }
      }
      discontinuities += discontinuity ? 1 : 0;
      last = out;
    }
    EXPECT_EQ(discontinuities, c.discontinuities);
    EXPECT_LE(maxLead, c.maxLeadMs);
    EXPECT_EQ(log.count("Hole of ") != 0, c.holes);
  }
}

// A file read faster than real time is ahead of the wall clock: after a jump either way
// the output goes on from the last one, by the step between two PCRs but no more than the
// wall clock moved meanwhile (at least a millisecond), instead of going back.
TEST(TimestampConverter, AfterAJumpTheOutputNeverGoesBack) {
  struct Case {
    int64_t jump;
    int64_t wallPerPcr;  // ticks the wall clock moves while the file gives one 40 ms PCR
    int64_t stepMs;      // the output's step at the jump
  } cases[] = {
      {int64_t{-3600} * 90000, 900, 10}, {int64_t{-5} * 90000, 900, 10}, {int64_t{7200} * 90000, 900, 10},
      {int64_t{-1}, 900, 10},            {int64_t{-5} * 90000, 0, 1},    {int64_t{7200} * 90000, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.jump) + " with the wall clock moving " + std::to_string(c.wallPerPcr));
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    int64_t pcr = 400000000;
    int64_t last = converter.convert(static_cast<uint64_t>(pcr), true);
    for (int i = 0; i < 100; ++i) {
      wall.now += c.wallPerPcr;
      last = converter.convert(static_cast<uint64_t>(pcr += 3600), true);
    }
    wall.now += c.wallPerPcr;
    bool discontinuity = false;
    const int64_t after = converter.convert(static_cast<uint64_t>(pcr + c.jump), true, &discontinuity);
    EXPECT_TRUE(discontinuity);
    EXPECT_EQ(after, last + c.stepMs);
    wall.now += c.wallPerPcr;
    EXPECT_EQ(converter.convert(static_cast<uint64_t>(pcr + c.jump + 3600), true), after + 40);
  }
}

TEST(TimestampConverter, BackwardJumpReanchorsToo) {
  FakeClock wall;
  TimestampConverter converter(wall.clock());
  converter.convert(50000000, true);
  wall.now += 1234 * kTicksPerMs;
  EXPECT_EQ(converter.convert(50000000 - 3 * 90000, true), pinnedMs(wall.now, 50000000 - 3 * 90000));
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

// A source whose program clock counts 90 kHz ticks since the epoch (modulo 2^33): the
// PCR it sends at UTC time `utc` (ticks).
uint64_t utcPcr(int64_t utc) { return static_cast<uint64_t>(utc % TimestampConverter::kWrap); }

// Whether a source's clock is taken as UTC depends on how far it is from the wall clock at
// the first PCR: up to the tolerance, the output is the source's own UTC time; beyond it,
// the output is pinned to the wall clock (to a whole second of the source's clock).
TEST(TimestampConverter, ASourceOnUtcWithinTheToleranceGivesItsOwnTime) {
  struct Case {
    const char* name;
    int64_t sourceAhead;  // ticks the source's clock is ahead of the wall clock
    bool locked;
  } cases[] = {
      {"same time", 0, true},
      {"a few ms ahead", 7 * kTicksPerMs, true},
      {"a few ms behind", -7 * kTicksPerMs, true},
      {"ten seconds ahead", TimestampConverter::kLockTolerance, true},
      {"ten seconds behind", -TimestampConverter::kLockTolerance, true},
      {"eleven seconds ahead", 11 * 90000, false},
      {"eleven seconds behind", -11 * 90000, false},
      {"half the counter range away", TimestampConverter::kWrap / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    const int64_t utc = wall.now + c.sourceAhead;
    const int64_t first = converter.convert(utcPcr(utc), true);
    EXPECT_EQ(converter.epochLocked(), c.locked);
    EXPECT_EQ(first, c.locked ? utc / kTicksPerMs : pinnedMs(wall.now, static_cast<int64_t>(utcPcr(utc))));
    EXPECT_EQ(log.count(c.locked ? "runs on UTC" : "does not run on UTC"), 1u);
    // It follows the stream from there, whatever the wall clock does.
    wall.now += 20 * 90000;
    EXPECT_EQ(converter.convert(utcPcr(utc + 3600), true), first + 40);
    EXPECT_EQ(log.count("Program clock"), 1u);  // one line per anchoring
  }
}

// Two readers of one source on UTC, started at different moments with wall clocks a few
// ms apart (and either side of a wrap of the counter), give every PCR the same time.
TEST(TimestampConverter, ReadersOfOneSourceOnUtcAgreeWheneverTheyStarted) {
  const int64_t wrap = TimestampConverter::kWrap;
  // UTC ticks of the source's first PCR: one at the default start, one 2 s before a wrap
  // of the counter.
  const int64_t wrapAt = (kWallStart / wrap + 1) * wrap;
  for (const int64_t begin : {kWallStart, wrapAt - 2 * 90000}) {
    SCOPED_TRACE(begin);
    FakeClock wallA;
    FakeClock wallB;
    TimestampConverter a(wallA.clock());
    TimestampConverter b(wallB.clock());
    std::vector<int64_t> outA;
    std::vector<int64_t> outB;
    for (int i = 0; i < 200; ++i) {
      const int64_t utc = begin + i * 40 * kTicksPerMs;
      // The source reaches each reader a few ms after it sent the PCR; the second one
      // starts 3 s later with its clock 4 ms ahead.
      wallA.now = utc + 5 * kTicksPerMs;
      wallB.now = utc + 9 * kTicksPerMs;
      outA.push_back(a.convert(utcPcr(utc), true));
      if (i >= 75) outB.push_back(b.convert(utcPcr(utc), true));
    }
    ASSERT_TRUE(a.epochLocked());
    ASSERT_TRUE(b.epochLocked());
    EXPECT_EQ(std::vector<int64_t>(outA.begin() + 75, outA.end()), outB);
    EXPECT_EQ(outA.front(), begin / kTicksPerMs);
    EXPECT_EQ(outA.back(), begin / kTicksPerMs + 199 * 40);  // across the wrap too
  }
}

// A break in a source on UTC (a jump forward beyond the longest hole: the encoder was
// away) anchors again on the source's own time; one whose UTC time would go back from the
// last output falls back to the wall clock, never going back.
TEST(TimestampConverter, ABreakInASourceOnUtcAnchorsOnItsTimeUnlessThatGoesBack) {
  struct Case {
    const char* name;
    int64_t jump;         // ticks the source's clock jumps at the break
    int64_t wallAdvance;  // ticks the wall clock moved on meanwhile
    bool locked;
  } cases[] = {
      {"away for two minutes", 120 * 90000, 120 * 90000, true},
      {"away for a day", int64_t{86400} * 90000, int64_t{86400} * 90000, true},
      {"clock stepped back by 5 s", -5 * 90000, 0, false},
      {"clock stepped 20 s ahead of the wall clock", 80 * 90000, 60 * 90000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock wall;
    TimestampConverter converter(wall.clock());
    int64_t utc = wall.now;
    int64_t last = 0;
    for (int i = 0; i < 50; ++i, utc += 3600) last = converter.convert(utcPcr(utc), true);
    ASSERT_TRUE(converter.epochLocked());
    utc += c.jump;
    wall.now += c.wallAdvance;
    bool discontinuity = false;
    const int64_t out = converter.convert(utcPcr(utc), true, &discontinuity);
    EXPECT_TRUE(discontinuity);
    EXPECT_EQ(converter.epochLocked(), c.locked);
    // Not locked: pinned to the wall clock, unless that is not after the last output (which
    // the wall clock, standing still through the 2 s before, lies behind): then 1 ms on.
    const int64_t pinned = pinnedMs(wall.now, static_cast<int64_t>(utcPcr(utc)));
    const int64_t expected = c.locked ? utc / kTicksPerMs : pinned > last ? pinned : last + 1;
    EXPECT_EQ(out, expected);
    EXPECT_EQ(converter.convert(utcPcr(utc + 3600), true), expected + 40);
  }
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
