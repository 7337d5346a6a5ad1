/*
 * Checks that fragment numbers come from the absolute time on a grid, so that tracks and
 * separately started pushers agree, while a track's own numbers keep rising. A table of cases
 * feeds fragments in push order to one numbering each and compares every result. A second test
 * runs two numberings side by side, one joining late.
 */
#include "fmp4push/src/grid_numbering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t kSecond = 10000;            // storage ticks
// A 2 s grid line falls exactly here because the value is even; an odd one would put kAt in the
// middle of a cell and shift the expected numbers.
constexpr uint64_t kOrigin = 1'700'000'000;    // seconds since 1970, even
constexpr uint64_t kAt = kOrigin * kSecond;    // the origin in ticks

struct Fragment {
  uint16_t track;
  uint64_t time;    // ticks
  uint32_t number;  // expected
};

struct Case {
  const char* name;
  uint64_t targetSeconds;
  std::vector<Fragment> fragments;  // in push order
};

// On a grid of 2 s the origin's cell is kOrigin / 2.
constexpr uint32_t kCell = kOrigin / 2;

// Two cases pin the tolerance before a line: 40 ticks (4 ms) early counts as on it, 100 ticks (10
// ms) early still belongs to the cell before. Where a cell's number is taken, the track goes one
// past its last: starts at 0, 1, 2 and 4 s give kCell, +1, +2 and +3, though 4 s lies in cell +2.
// The grid takes over again once it is ahead, as with +5, +6, +10 after a restart.
const std::vector<Case> kCases = {
    {"each fragment by the cell it starts in",
     2,
     {{1, kAt, kCell}, {1, kAt + 2 * kSecond, kCell + 1}, {1, kAt + 4 * kSecond, kCell + 2}}},
    {"the audio a few ms after the video has the video's number",
     2,
     {{1, kAt, kCell},
      {2, kAt + 213, kCell},
      {1, kAt + 2 * kSecond, kCell + 1},
      {2, kAt + 2 * kSecond + 107, kCell + 1}}},
    {"a fragment that starts late in its cell keeps the cell",
     2,
     {{1, kAt, kCell}, {1, kAt + 3 * kSecond + 9900, kCell + 1}, {1, kAt + 4 * kSecond, kCell + 2}}},
    {"a fragment a few ms before a line (re-stamped jitter) is on the line",
     2,
     {{1, kAt - 30, kCell},
      {2, kAt + 150, kCell},
      {1, kAt + 2 * kSecond + 20, kCell + 1},
      {1, kAt + 4 * kSecond - 40, kCell + 2},
      {2, kAt + 4 * kSecond + 170, kCell + 2}}},
    {"segments the encoder's playlist lost leave their numbers out",
     2,
     {{1, kAt, kCell}, {1, kAt + 10 * kSecond, kCell + 5}, {2, kAt + 10 * kSecond + 200, kCell + 5}}},
    {"a second fragment in one cell takes the number after the first, per track",
     2,
     {{1, kAt, kCell},
      {1, kAt + kSecond, kCell + 1},
      {2, kAt + 100, kCell},
      {1, kAt + 2 * kSecond, kCell + 2},
      {1, kAt + 4 * kSecond, kCell + 2 + 1}}},
    {"a fragment earlier than the one before (an encoder restarted) still numbers on",
     2,
     {{1, kAt + 10 * kSecond, kCell + 5}, {1, kAt, kCell + 6}, {1, kAt + 20 * kSecond, kCell + 10}}},
    {"a grid of one second numbers by the second",
     1,
     {{1, kAt + 5000, kOrigin}, {2, kAt + 5100, kOrigin}, {1, kAt + kSecond + 5000, kOrigin + 1}}},
    {"a playlist without a target duration numbers on a grid of one second", 0, {{1, kAt + 3 * kSecond, kOrigin + 3}}},
    {"a target duration past a minute numbers on a grid of a minute", 100, {{1, kAt, kOrigin / 60}}},
    {"never 0, the number of an init", 2, {{1, 5000, 1}, {1, 2 * kSecond, 2}}},
};

TEST(GridNumbering, NumbersEachFragmentByItsGridCellAndNeverBackPerTrack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, as a result depends on the calls before it.
    fmp4push::GridNumbering numbering(c.targetSeconds);
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      const Fragment& f = c.fragments[i];
      EXPECT_EQ(numbering.next(f.track, f.time), f.number) << "fragment " << i;
    }
  }
}

// Two pushers that start at different moments of one encoder's output (the same origin, so
// the same times) give the segments they both push the same numbers.
TEST(GridNumbering, TwoPushersStartedApartNumberTheSegmentsTheyShareAlike) {
  fmp4push::GridNumbering early(2), late(2);
  for (uint64_t i = 0; i < 20; ++i) {
    const uint64_t video = kAt + i * 2 * kSecond, audio = video + 213;
    const uint32_t v = early.next(1, video), a = early.next(2, audio);
    EXPECT_EQ(v, a);
    // By its first call at i = 7 the late pusher has seen nothing, yet must answer kCell + 7;
    // counting from its own start would fail here.
    if (i < 7) continue;
    EXPECT_EQ(late.next(1, video), v) << i;
    EXPECT_EQ(late.next(2, audio), a) << i;
  }
}

}  // namespace
