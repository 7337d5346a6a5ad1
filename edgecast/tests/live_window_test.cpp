// The live window's promises (resource::LiveWindow), played through streams that lose input,
// storages that go away and come back, backlogs taken in at once and tracks numbered apart:
// after every build a player's next reload may find, the window is checked against the one
// answered before it.
#include "edgecast/src/resource/live_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using edgecast::resource::LiveWindow;
using edgecast::resource::WindowPlace;
using edgecast::resource::WindowRule;
using edgecast::resource::WindowSegment;

constexpr uint64_t kSecond = 10000;
constexpr uint64_t kIdle = 60;

// What a storage holds of one stream, oldest first, and what it lets a build see.
struct Storage {
  std::vector<WindowSegment> stored;
  uint64_t next = 1000 * kSecond;  // where the next segment starts
  bool holeNext = false;
  bool answers = true;
  std::optional<WindowSegment> ahead;  // another track's newer record, listed last

  void add(uint64_t ticks) {
    stored.push_back(WindowSegment{next, ticks, true, holeNext});
    holeNext = false;
    next += ticks;
  }
  void lose(uint64_t ticks) {
    next += ticks;
    holeNext = true;
  }
  std::vector<WindowSegment> newest(uint32_t count) const {
    std::vector<WindowSegment> all = stored;
    if (ahead) all.push_back(*ahead);
    const size_t from = all.size() > count ? all.size() - count : 0;
    return std::vector<WindowSegment>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
};

// A window answered: the starts and durations of its segments of its own track.
struct Answer {
  std::vector<uint64_t> starts;
  uint64_t ticks = 0;
  bool held = false;
};

// A player's reload: the build asks as a live playlist does (reach, then further back where
// that does not reach the newest segment given), and is placed.
Answer build(LiveWindow& window, const Storage& storage, const WindowRule& rule, uint64_t now) {
  const uint32_t asked = window.reach(rule.count, rule.most, kIdle, now);
  std::vector<WindowSegment> got = storage.newest(asked);
  if (!window.reachesBack(got, asked)) got = storage.newest(rule.count + rule.most);
  const WindowPlace place = window.place(got, rule);
  Answer answer;
  for (size_t i = place.from; i < place.to; ++i) {
    if (!got[i].own) continue;
    answer.starts.push_back(got[i].start);
    answer.ticks += got[i].duration;
  }
  return answer;
}

// The side of the stored stream that holds `start`: its first segment's start.
uint64_t sideBeginOf(const Storage& storage, uint64_t start) {
  uint64_t begin = storage.stored.front().start;
  for (const auto& segment : storage.stored) {
    if (segment.start > start) break;
    if (segment.afterHole) begin = segment.start;
  }
  return begin;
}

// What every answer keeps to, against the answer before it.
void checkPromises(const Answer& before, const Answer& now, const Storage& storage, const WindowRule& rule) {
  ASSERT_FALSE(now.starts.empty());
  if (!before.starts.empty()) {
    // No segment leaves before it would have: while the window's newest stays, so does its first.
    if (now.starts.back() == before.starts.back()) {
      EXPECT_EQ(now.starts.front(), before.starts.front());
    }
    // Never back.
    EXPECT_GE(now.starts.front(), before.starts.front());
    EXPECT_GE(now.starts.back(), before.starts.back());
    // Never a stored segment passed over.
    for (const auto& segment : storage.stored) {
      if (segment.start <= before.starts.back() || segment.start > now.starts.back()) continue;
      EXPECT_TRUE(std::count(now.starts.begin(), now.starts.end(), segment.start) == 1)
          << "segment " << segment.start / kSecond << " passed over";
    }
  }
  // Three target durations where the storage holds them: the whole side, or from the first
  // segment given before.
  const bool wholeSide = now.starts.front() == sideBeginOf(storage, now.starts.front());
  const bool fromGiven = !before.starts.empty() && now.starts.front() == before.starts.front();
  EXPECT_TRUE(now.ticks >= rule.shortest || wholeSide || fromGiven)
      << "window of " << now.ticks << " from " << now.starts.front() / kSecond;
  // Within `most` beyond the count.
  EXPECT_LE(now.starts.size(), rule.count + rule.most);
}

struct Step {
  enum Kind { Grow, Lose, Down, Backlog, Ahead, Idle } kind;
  uint64_t n = 0;  // segments (Grow, Down, Backlog) or seconds (Lose)
};

struct Case {
  const char* what;
  WindowRule rule;
  uint64_t segmentTicks;
  std::vector<Step> steps;
  // At the end: the window lists the count, ending at the newest stored segment.
  bool endsUsual = true;
};

TEST(LiveWindow, KeepsItsPromisesAcrossHolesHoldsRestartsAndTracksNumberedApart) {
  const WindowRule twoSecondRule{4, 6 * kSecond, 30};
  const std::vector<Case> cases = {
      {"a steady stream", twoSecondRule, 2 * kSecond, {{Step::Grow, 20}}},
      {"a 3 s loss of input", twoSecondRule, 2 * kSecond, {{Step::Grow, 10}, {Step::Lose, 3}, {Step::Grow, 10}}},
      {"a 7 s loss of input", twoSecondRule, 2 * kSecond, {{Step::Grow, 10}, {Step::Lose, 7}, {Step::Grow, 10}}},
      {"losses in quick succession",
       twoSecondRule,
       2 * kSecond,
       {{Step::Grow, 10}, {Step::Lose, 3}, {Step::Grow, 1}, {Step::Lose, 5}, {Step::Grow, 10}}},
      {"the only storage away for 10 s, nothing stored meanwhile",
       twoSecondRule,
       2 * kSecond,
       {{Step::Grow, 10}, {Step::Down, 5}, {Step::Grow, 10}}},
      {"a storage back with what came in while it was away",
       twoSecondRule,
       2 * kSecond,
       {{Step::Grow, 10}, {Step::Down, 5}, {Step::Backlog, 5}, {Step::Grow, 10}},
       false},
      {"a restart whose backlog arrives after the first window",
       twoSecondRule,
       2 * kSecond,
       {{Step::Grow, 10}, {Step::Down, 5}, {Step::Grow, 1}, {Step::Backlog, 5}, {Step::Grow, 10}},
       false},
      {"another track's newer records after every segment",
       WindowRule{5, 3 * kSecond, 30},
       1 * kSecond,
       {{Step::Ahead, 0}, {Step::Grow, 30}, {Step::Down, 14}, {Step::Grow, 30}}},
      {"nobody asked for a while", twoSecondRule, 2 * kSecond,
       {{Step::Grow, 10}, {Step::Down, 5}, {Step::Backlog, 5}, {Step::Idle, 0}, {Step::Grow, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage storage;
    LiveWindow window;
    uint64_t now = 5000;
    Answer last;
    bool ahead = false;
    auto answerOnce = [&] {
      const Answer next = build(window, storage, c.rule, ++now);
      checkPromises(last, next, storage, c.rule);
      last = next;
    };
    auto grow = [&](uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) {
        storage.add(c.segmentTicks);
        if (ahead) storage.ahead = WindowSegment{storage.stored.back().start, 0, false, false};
        answerOnce();
        if (::testing::Test::HasFailure()) return;
      }
    };
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Grow: grow(step.n); break;
        case Step::Lose: storage.lose(step.n * kSecond); break;
        case Step::Down:
          // Builds answer the window built before; the segments made meanwhile are lost.
          for (uint64_t i = 0; i < step.n; ++i) {
            window.noteHeld(last.starts.back(), std::nullopt);
            storage.next += c.segmentTicks;
            ++now;
          }
          break;
        case Step::Backlog: {
          // What the storage took in meanwhile, all at once, before the next build.
          for (uint64_t i = 0; i < step.n; ++i) storage.add(c.segmentTicks);
          answerOnce();
          break;
        }
        case Step::Ahead: ahead = true; break;
        case Step::Idle: now += kIdle + 1; break;
      }
      if (::testing::Test::HasFailure()) break;
    }
    if (c.endsUsual) {
      EXPECT_EQ(last.starts.size(), std::max<size_t>(c.rule.count, 0));
      EXPECT_EQ(last.starts.back(), storage.stored.back().start);
    }
  }
}

// The numbers of the segments a window lists, 1-based as the stream made them (2 s each from
// 1000 s).
std::vector<uint64_t> numbersOf(const Answer& answer) {
  std::vector<uint64_t> numbers;
  for (uint64_t start : answer.starts) numbers.push_back((start - 1000 * kSecond) / (2 * kSecond) + 1);
  return numbers;
}

// After a loss the window stays on the side before the hole (its segments stay listed) until
// the side after it lasts three target durations, then lists that side from its first segment.
TEST(LiveWindow, StaysBeforeAHoleUntilTheSideAfterItLastsThreeTargetDurations) {
  const WindowRule rule{4, 6 * kSecond, 30};
  Storage storage;
  LiveWindow window;
  uint64_t now = 100;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), (std::vector<uint64_t>{5, 6, 7, 8}));
  storage.lose(4 * kSecond);  // segments 9 and 10 lost
  storage.add(2 * kSecond);
  storage.next = storage.stored.back().start + 2 * kSecond;
  // Numbers by time: 11, 12, 13.
  EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), (std::vector<uint64_t>{5, 6, 7, 8}));
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), (std::vector<uint64_t>{5, 6, 7, 8}));
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), (std::vector<uint64_t>{11, 12, 13}));
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), (std::vector<uint64_t>{11, 12, 13, 14}));

  // An edge that gave no window before takes the newest side that lasts so.
  LiveWindow fresh;
  Storage young;
  for (int i = 0; i < 8; ++i) young.add(2 * kSecond);
  young.lose(4 * kSecond);
  young.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(fresh, young, rule, 1)), (std::vector<uint64_t>{5, 6, 7, 8}));
}

// A hold ends with the storage's first answer, and the window goes on from the segment after
// the held one's newest: more than the count while it catches up, at most `most` beyond it.
TEST(LiveWindow, AfterAHoldGoesOnFromTheHeldWindowAndTheHoldEnds) {
  const WindowRule rule{4, 6 * kSecond, 10};
  Storage storage;
  LiveWindow window;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 1)), (std::vector<uint64_t>{5, 6, 7, 8}));
  window.noteHeld(storage.stored.back().start, std::nullopt);
  EXPECT_TRUE(window.held());
  EXPECT_EQ(window.reach(4, 10, kIdle, 2), 14u);
  for (int i = 0; i < 6; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 3)), (std::vector<uint64_t>{9, 10, 11, 12, 13, 14}));
  EXPECT_FALSE(window.held());
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 4)), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));

  // A long outage: `most` beyond the count at most.
  window.noteHeld(storage.stored.back().start, std::nullopt);
  for (int i = 0; i < 40; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(build(window, storage, rule, 5).starts.size(), 14u);

  // Held with where its window began (an MPD): all of it stays.
  LiveWindow mpd;
  Storage stored;
  for (int i = 0; i < 20; ++i) stored.add(2 * kSecond);
  mpd.noteHeld(stored.stored[11].start, stored.stored[6].start);
  EXPECT_EQ(numbersOf(build(mpd, stored, rule, 1)).front(), 7u);
}

// Without a hold a window is the newest segments, whatever the storage took in at once: an
// edge that gave windows before and one that gave none list the same.
TEST(LiveWindow, WithoutAHoldIsTheNewestSegmentsAlikeOnEveryEdge) {
  const WindowRule rule{4, 6 * kSecond, 30};
  Storage storage;
  LiveWindow running;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  build(running, storage, rule, 1);
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  LiveWindow fresh;
  EXPECT_EQ(numbersOf(build(running, storage, rule, 2)), (std::vector<uint64_t>{13, 14, 15, 16}));
  EXPECT_EQ(numbersOf(build(fresh, storage, rule, 2)), (std::vector<uint64_t>{13, 14, 15, 16}));

  // A hold longer ago than the idle time: the newest again, as long as the window kept since
  // it caught up after the hold (4 beyond the count here).
  running.noteHeld(storage.stored.back().start, std::nullopt);
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(running, storage, rule, 3)).front(), 17u);  // 17-24
  for (uint64_t now = 4; now < 4 + kIdle + 2; now += 10) build(running, storage, rule, now);
  for (int i = 0; i < 12; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(running, storage, rule, 4 + kIdle + 3)).front(), 29u);  // 29-36
}

// A storage that answers nothing newer than the held window: the hold ends all the same, and
// the window goes on from its newest once the storage takes in more, however much at once.
TEST(LiveWindow, AHoldEndsWhenTheStorageAnswersNothingNewer) {
  const WindowRule rule{4, 6 * kSecond, 30};
  Storage storage;
  LiveWindow window;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  build(window, storage, rule, 1);
  window.noteHeld(storage.stored.back().start, std::nullopt);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 2)), (std::vector<uint64_t>{5, 6, 7, 8}));
  EXPECT_FALSE(window.held());
  EXPECT_EQ(window.reach(4, 30, kIdle, 3), 4u);
  for (int i = 0; i < 12; ++i) storage.add(2 * kSecond);
  const std::vector<WindowSegment> newest = storage.newest(4);
  EXPECT_FALSE(window.reachesBack(newest, 4));
  EXPECT_EQ(numbersOf(build(window, storage, rule, 4)).front(), 9u);
}

}  // namespace

namespace {

// A time-shifted window lists the side of a hole that holds its time: the segments before a
// hole play before the window moves on past it.
TEST(ShiftedSide, IsTheSideThatHoldsTheWindowsTime) {
  Storage storage;
  for (int i = 0; i < 4; ++i) storage.add(2 * kSecond);  // 1000-1008 s
  storage.lose(4 * kSecond);
  for (int i = 0; i < 3; ++i) storage.add(2 * kSecond);  // 1012-1018 s
  struct Case {
    const char* what;
    uint64_t time;  // seconds
    size_t from, to;
  };
  const std::vector<Case> cases = {
      {"in the side before", 1003, 0, 4},
      {"in the hole: the side after", 1009, 4, 7},
      {"in the side after", 1013, 4, 7},
      {"past every side: the newest", 1030, 4, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowPlace side = edgecast::resource::shiftedSide(storage.stored, c.time * kSecond);
    EXPECT_EQ(side.from, c.from);
    EXPECT_EQ(side.to, c.to);
  }
  EXPECT_EQ(edgecast::resource::shiftedSide({}, 1003 * kSecond).to, 0u);
}

}  // namespace

namespace {

// A hole the window has seen stays one where a later answer no longer marks it: the window
// never lists both its sides.
TEST(LiveWindow, AHoleSeenStaysOne) {
  const WindowRule rule{4, 6 * kSecond, 30};
  Storage storage;
  LiveWindow window;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  build(window, storage, rule, 1);
  storage.lose(4 * kSecond);
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 2)), (std::vector<uint64_t>{5, 6, 7, 8}));
  storage.stored.back().afterHole = false;  // told no more
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 3)), (std::vector<uint64_t>{5, 6, 7, 8}));
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 4)), (std::vector<uint64_t>{11, 12, 13}));
}

}  // namespace
