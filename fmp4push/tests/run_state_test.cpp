#include "fmp4push/src/run_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fmp4push/src/origin_keeper.h"
#include "tests/support/temp_dir.h"

namespace {

using fmp4push::kTicksPerSecond;
using fmp4push::OriginKeeper;
using fmp4push::RunState;

constexpr uint64_t kSecond = kTicksPerSecond;

RunState sample() {
  RunState s;
  s.given = 1'700'000'123;
  s.keeper.origin = 1'700'000'500 * kSecond;
  s.keeper.sessions = 2;
  s.keeper.tracks = {{1, 1'700'000'500 * kSecond, true, {36'000'000, 20'000}, 17'000'041'000'000, 17'000'041'020'000},
                     {2, 1'700'000'400 * kSecond + 2'505, false, {36'000'100, 19'800}, 17'000'040'000'100, 17'000'040'019'900}};
  s.tracks = {{1, 1, 17'000'005'000'000}, {2, 0, 17'000'004'000'000}};
  return s;
}

TEST(RunState, WhatIsWrittenIsReadBack) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "state";
  std::string error;
  for (const bool given : {true, false}) {
    RunState s = sample();
    if (!given) s.given.reset();
    ASSERT_TRUE(fmp4push::writeRunState(path, s, error)) << error;
    const auto back = fmp4push::readRunState(path, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(fmp4push::formatRunState(*back), fmp4push::formatRunState(s));
    EXPECT_EQ(back->given, s.given);
    ASSERT_EQ(back->keeper.tracks.size(), 2u);
    EXPECT_EQ(back->keeper.tracks[0].origin, 1'700'000'500 * kSecond);
    EXPECT_EQ(back->keeper.tracks[1].origin, 1'700'000'400 * kSecond + 2'505);
    EXPECT_FALSE(back->keeper.tracks[1].current);
    EXPECT_EQ(back->tracks[0].wraps, 1u);
  }
  // No file: nothing, and no error.
  EXPECT_FALSE(fmp4push::readRunState(dir.path() / "none", error));
  EXPECT_EQ(error, "");
}

TEST(RunState, ATextThatIsNotOneIsNotUsed) {
  const std::string good = fmp4push::formatRunState(sample());
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another first line", "fmp4push run state 2\n" + good.substr(good.find('\n') + 1)},
      {"no origin line", "fmp4push run state 1\ngiven -\n"},
      {"a track cut short", good.substr(0, good.rfind(' '))},
      {"a word for a number", "fmp4push run state 1\norigin ten sessions 0\n"},
      {"a track id past 255", "fmp4push run state 1\norigin 1 sessions 0\ntrack 256 1 1 0 0 0 0 0 0\n"},
      {"a word too many", "fmp4push run state 1\norigin 1 sessions 0 more\n"},
      {"a part of a second of five digits", "fmp4push run state 1\norigin 1.00001 sessions 0\n"},
      {"a dot and no part", "fmp4push run state 1\norigin 1. sessions 0\n"},
      {"a part that is not digits", "fmp4push run state 1\norigin 1.2a sessions 0\n"},
      {"a negative origin", "fmp4push run state 1\norigin -1 sessions 0\n"},
      {"a track's origin not one", "fmp4push run state 1\norigin 1 sessions 0\ntrack 1 .5 1 0 0 0 0 0 0\n"},
      {"an unknown line", "fmp4push run state 1\norigin 1 sessions 0\nsomething 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(fmp4push::parseRunState(c.text, error));
    EXPECT_NE(error, "");
  }
}

// Origins are seconds since 1970 as a run before wrote them, with a part of a second (to
// 1/10000 s) only where it has one: a file of whole seconds reads and is written as it was.
TEST(RunState, OriginsAreSecondsWithAPartOnlyWhereTheyHaveOne) {
  const struct {
    const char* text;
    uint64_t origin;
    const char* written;
  } cases[] = {
      {"1700000000", 1'700'000'000 * kSecond, "1700000000"},
      {"1700000000.0001", 1'700'000'000 * kSecond + 1, "1700000000.0001"},
      {"1700000000.5", 1'700'000'000 * kSecond + 5'000, "1700000000.5000"},
      {"1700000000.9999", 1'700'000'000 * kSecond + 9'999, "1700000000.9999"},
      {"0", 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string("fmp4push run state 1\ngiven 1700000000\norigin ") + c.text +
                             " sessions 3\ntrack 1 " + c.text + " 1 0 20000 0 20000 0 0\n";
    std::string error;
    const auto state = fmp4push::parseRunState(text, error);
    ASSERT_TRUE(state) << error;
    EXPECT_EQ(state->keeper.origin, c.origin);
    ASSERT_EQ(state->keeper.tracks.size(), 1u);
    EXPECT_EQ(state->keeper.tracks[0].origin, c.origin);
    EXPECT_EQ(fmp4push::originText(c.origin), c.written);
    const std::string again = fmp4push::formatRunState(*state);
    EXPECT_NE(again.find(std::string("origin ") + c.written + " sessions 3\n"), std::string::npos) << again;
  }
}

// A keeper that resumes from the state of the run before goes on with its time line: an encoder
// that went on keeps the origin (what was pushed is placed again as it was, what follows where
// it goes); one that restarted meanwhile begins a session after what was stored; a playlist
// that still lists the last segment pushed places it again as it was.
TEST(RunState, AResumedKeeperGoesOnWithTheRunBefore) {
  auto one = [](uint64_t sequence, uint64_t start) {
    return OriginKeeper::Listed{
        sequence, "seg-" + std::to_string(sequence) + ".m4s", {start * kSecond, 2 * kSecond}, 0, 0, {}};
  };
  const uint64_t origin = 1'700'000'000 * kSecond;
  // The run before: decode times 3600 s on, segments of 2 s, the newest pushed at 3610 s.
  OriginKeeper first(origin, 2 * kSecond);
  for (uint64_t k = 0; k <= 5; ++k) first.place(1, {one(k, 3600 + 2 * k)}, 0, origin + (3602 + 2 * k) * kSecond);
  const OriginKeeper::State state = first.state();
  ASSERT_EQ(state.tracks.size(), 1u);
  EXPECT_EQ(state.tracks[0].last.start, 3610 * kSecond);

  struct Case {
    const char* name;
    std::vector<uint64_t> listed;  // decode starts (s) of the first read after the restart
    uint64_t now;                  // seconds on the encoder's line
    bool newSession;
  } cases[] = {
      {"the encoder went on", {3606, 3608, 3610, 3612, 3614}, 3616, false},
      {"the playlist ended at the last pushed", {3606, 3608, 3610}, 3640, false},
      {"segments were missed meanwhile", {3620, 3622}, 3624, false},
      {"the encoder restarted meanwhile", {0, 2, 4}, 3630, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OriginKeeper keeper(origin + 77 * kSecond, 2 * kSecond);  // an origin the clock would give now
    keeper.resume(state);
    std::vector<OriginKeeper::Listed> listed;
    for (size_t i = 0; i < c.listed.size(); ++i) listed.push_back(one(100 + i, c.listed[i]));
    const auto placed = keeper.place(1, listed, 0, origin + c.now * kSecond);
    ASSERT_EQ(placed.size(), listed.size());
    EXPECT_EQ(placed[0].newSession, c.newSession);
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_FALSE(placed[i].again);
      if (!c.newSession) {
        // The same stamps as the run before gave or would have given.
        EXPECT_EQ(placed[i].origin, origin) << i;
        EXPECT_FALSE(placed[i].newSession) << i;
      } else {
        // After everything stored (which ended at 3612 s on the first origin).
        EXPECT_GE(placed[i].origin + listed[i].span.start, origin + 3612 * kSecond) << i;
        EXPECT_NE(placed[i].origin, origin);
      }
    }
    EXPECT_EQ(keeper.sessions(), c.newSession ? 1u : 0u);
  }
}

}  // namespace
