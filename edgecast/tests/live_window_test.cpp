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

// A player's reload: the build asks as a live playlist does (reach, then as many as
// reachFurther says where those do not reach back to the window given), and is placed.
Answer build(LiveWindow& window, const Storage& storage, const WindowRule& rule, uint64_t now) {
  const uint32_t asked = window.reach(rule.count, rule.most, kIdle, now);
  std::vector<WindowSegment> got = storage.newest(asked);
  if (const uint32_t further = window.reachFurther(got, asked, rule.count + rule.most, rule.lasting))
    got = storage.newest(further);
  const WindowPlace place = window.place(got, rule);
  Answer answer;
  for (size_t i = place.from; i < place.to; ++i) {
    if (!got[i].own) continue;
    answer.starts.push_back(got[i].start);
    answer.ticks += got[i].duration;
  }
  return answer;
}

// The sides of the stored stream between holes: each side's segments.
std::vector<std::vector<WindowSegment>> sidesOf(const Storage& storage) {
  std::vector<std::vector<WindowSegment>> sides;
  for (const auto& segment : storage.stored) {
    if (sides.empty() || segment.afterHole) sides.emplace_back();
    sides.back().push_back(segment);
  }
  return sides;
}

bool lasts(const std::vector<WindowSegment>& side, const WindowRule& rule) {
  uint64_t ticks = 0;
  for (const auto& segment : side) ticks += segment.duration;
  return side.size() >= rule.count || ticks >= rule.shortest;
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
    // Never a stored segment passed over, but those of a side between two holes too short
    // to be a window of its own.
    const auto sides = sidesOf(storage);
    for (size_t k = 0; k < sides.size(); ++k) {
      if (k + 1 < sides.size() && !lasts(sides[k], rule)) continue;
      for (const auto& segment : sides[k]) {
        if (segment.start <= before.starts.back() || segment.start > now.starts.back()) continue;
        EXPECT_TRUE(std::count(now.starts.begin(), now.starts.end(), segment.start) == 1)
            << "segment " << segment.start / kSecond << " passed over";
      }
    }
  }
  // Three target durations where the storage holds them (a side that lasts so).
  const auto sides = sidesOf(storage);
  const bool holds = std::any_of(sides.begin(), sides.end(), [&](const auto& side) { return lasts(side, rule); });
  EXPECT_TRUE(now.ticks >= rule.shortest || !holds) << "window of " << now.ticks << " from " << now.starts.front() / kSecond;
  // Within `most` beyond the count.
  EXPECT_LE(now.starts.size(), rule.count + rule.most);
}

struct Step {
  enum Kind { Grow, Lose, Down, Unanswered, Backlog, Ahead, Idle } kind;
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
       {{Step::Grow, 10}, {Step::Down, 5}, {Step::Backlog, 5}, {Step::Grow, 10}}},
      {"a restart whose backlog arrives after the first window",
       twoSecondRule,
       2 * kSecond,
       {{Step::Grow, 10}, {Step::Down, 5}, {Step::Grow, 1}, {Step::Backlog, 5}, {Step::Grow, 10}}},
      {"an edge started during an outage: its first window, then the backlog",
       twoSecondRule,
       2 * kSecond,
       {{Step::Unanswered, 3}, {Step::Grow, 3}, {Step::Backlog, 6}, {Step::Grow, 10}}},
      {"two 4 s losses 4 s apart",
       twoSecondRule,
       2 * kSecond,
       {{Step::Grow, 10}, {Step::Lose, 4}, {Step::Grow, 2}, {Step::Lose, 4}, {Step::Grow, 10}}},
      {"a window of ten across two 4 s losses 4 s apart",
       WindowRule{10, 6 * kSecond, 30},
       2 * kSecond,
       {{Step::Grow, 12}, {Step::Lose, 4}, {Step::Grow, 2}, {Step::Lose, 4}, {Step::Grow, 12}}},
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
        case Step::Unanswered:
          // Builds that got no answer and had no window to hold.
          for (uint64_t i = 0; i < step.n; ++i) {
            window.reach(c.rule.count, c.rule.most, kIdle, ++now);
            window.noteUnanswered();
          }
          break;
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

// Two losses with too little input between them for a window of three target durations: the
// window stays on the side before the first until the side after the second lasts so, and
// lists that side from its first segment; the short side between is never a window of its own
// (for a window of 4 and of 10 alike), and an edge without a window before lists the same.
TEST(LiveWindow, ASideTooShortBetweenTwoLossesIsNoWindowOfItsOwn) {
  struct Case {
    uint32_t count;
    std::vector<uint64_t> before;  // the window before the first loss
  };
  const std::vector<Case> cases = {{4, {7, 8, 9, 10}}, {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const WindowRule rule{c.count, 6 * kSecond, 30};
    Storage storage;
    LiveWindow window;
    uint64_t now = 100;
    for (int i = 0; i < 10; ++i) storage.add(2 * kSecond);
    EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), c.before);
    // Numbers by time: 11 and 12 lost, 13 and 14 stored, 15 and 16 lost, then 17 on.
    auto expect = [&](const std::vector<uint64_t>& numbers) {
      EXPECT_EQ(numbersOf(build(window, storage, rule, ++now)), numbers);
      LiveWindow fresh;
      EXPECT_EQ(numbersOf(build(fresh, storage, rule, now)), numbers) << "an edge without a window before";
    };
    storage.lose(4 * kSecond);
    for (int i = 0; i < 2; ++i) {
      storage.add(2 * kSecond);
      expect(c.before);
    }
    storage.lose(4 * kSecond);
    for (int i = 0; i < 2; ++i) {
      storage.add(2 * kSecond);
      expect(c.before);
    }
    storage.add(2 * kSecond);
    expect({17, 18, 19});
    storage.add(2 * kSecond);
    expect({17, 18, 19, 20});
  }
}

// A stream whose input keeps failing, no side lasting: the window moves on all the same once
// the stream went on four times three target durations past the hole, to the longest side.
TEST(LiveWindow, MovesOnWhenNoSideAfterAHoleEverLasts) {
  const WindowRule rule{4, 6 * kSecond, 30};
  Storage storage;
  LiveWindow window;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  build(window, storage, rule, 1);
  const uint64_t hole = storage.next;
  Answer answer;
  for (uint64_t now = 2; storage.next < hole + 40 * kSecond; ++now) {
    storage.lose(2 * kSecond);
    storage.add(2 * kSecond);
    storage.add(2 * kSecond);
    answer = build(window, storage, rule, now);
    if (storage.next < hole + 26 * kSecond) {
      EXPECT_EQ(numbersOf(answer), (std::vector<uint64_t>{5, 6, 7, 8})) << (storage.next - hole) / kSecond;
    }
  }
  EXPECT_GT(answer.starts.front(), hole);
  EXPECT_EQ(answer.starts.size(), 2u);
}

// A hold ends with the storage's first answer, and the window goes on from the segment after
// the held one's newest: more than the count while it catches up, at most `most` beyond it,
// its start sliding on two segments per new one from there.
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
  EXPECT_EQ(numbersOf(build(window, storage, rule, 4)), (std::vector<uint64_t>{11, 12, 13, 14, 15}));
  storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 4)), (std::vector<uint64_t>{13, 14, 15, 16}));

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

  // An MPD given and held, then a backlog taken in at once that reaches further back than the
  // usual ask (the storage answered once before it): the build asks further back, so the
  // held window stays whole.
  const WindowRule mpdRule{10, 0, 60};
  LiveWindow given;
  Storage pushed;
  for (int i = 0; i < 12; ++i) pushed.add(kSecond);
  const Answer before = build(given, pushed, mpdRule, 1);
  ASSERT_EQ(before.starts.size(), 10u);
  given.noteHeld(before.starts.back(), before.starts.front());
  EXPECT_EQ(build(given, pushed, mpdRule, 2).starts, before.starts);  // back, nothing new yet
  for (int i = 0; i < 8; ++i) pushed.add(kSecond);
  const Answer after = build(given, pushed, mpdRule, 3);
  EXPECT_EQ(after.starts.front(), before.starts.front());
  EXPECT_EQ(after.starts.size(), 18u);
}

// A backlog the storage takes in at once after an outage, on an edge that held its window or
// one started during it: the window goes on from its newest segment (nothing passed over), and
// lists the usual count again within the settle span of the stream, or sooner as its start
// slides on two segments per new one; an edge that gave no window before lists the newest
// count, and the two list the same from then on. Without an outage, every edge lists the
// newest count whatever the storage took in at once.
TEST(LiveWindow, AfterABacklogComesBackToTheCountAlikeOnEveryEdge) {
  struct Case {
    const char* what;
    bool held;  // else: an edge started during the outage
    uint32_t backlog;
    uint64_t settle;        // seconds
    uint32_t usualAfter;    // new segments after the catch-up until the window is the count
  };
  const std::vector<Case> cases = {
      {"a few, by its slide", false, 6, 0, 2},
      {"held, by its slide", true, 6, 60, 2},
      {"held, many, within the settle span", true, 30, 20, 10},
      {"many, by its slide", false, 30, 0, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowRule rule{4, 6 * kSecond, 30, c.settle * kSecond};
    Storage storage;
    LiveWindow running;
    uint64_t now = 1;
    for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
    if (!c.held) {
      // Started during the outage: asked, no storage answered.
      running.reach(rule.count, rule.most, kIdle, ++now);
      running.noteUnanswered();
    }
    Answer last = build(running, storage, rule, ++now);
    if (c.held) running.noteHeld(last.starts.back(), std::nullopt);
    for (uint32_t i = 0; i < c.backlog; ++i) storage.add(2 * kSecond);
    Answer next = build(running, storage, rule, ++now);
    EXPECT_EQ(numbersOf(next).front(), 9u);
    EXPECT_EQ(next.starts.size(), 4u + std::min<uint32_t>(c.backlog - 4, 30));
    uint32_t added = 0;
    while (next.starts.size() > rule.count && added < 100) {
      storage.add(2 * kSecond);
      ++added;
      last = next;
      next = build(running, storage, rule, ++now);
      checkPromises(last, next, storage, rule);
      // By its slide alone, its start moves on two segments per new one.
      if (c.settle == 0) {
        EXPECT_EQ(next.starts.front(), last.starts.front() + 4 * kSecond);
      }
    }
    EXPECT_EQ(added, c.usualAfter);
    LiveWindow fresh;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(numbersOf(build(fresh, storage, rule, now)), numbersOf(next));
      storage.add(2 * kSecond);
      next = build(running, storage, rule, ++now);
    }
  }

  // Nobody asked for longer than the idle time: placed afresh, the newest count.
  const WindowRule rule{4, 6 * kSecond, 30};
  Storage storage;
  LiveWindow window;
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  build(window, storage, rule, 1);
  for (int i = 0; i < 12; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(window, storage, rule, 2 + kIdle + 1)), (std::vector<uint64_t>{17, 18, 19, 20}));

  // Without an outage: the newest count, on an edge that gave windows before and on one that
  // gave none.
  LiveWindow running, fresh;
  build(running, storage, rule, 2 + kIdle + 2);
  for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
  EXPECT_EQ(numbersOf(build(running, storage, rule, 2 + kIdle + 3)), (std::vector<uint64_t>{25, 26, 27, 28}));
  EXPECT_EQ(numbersOf(build(fresh, storage, rule, 2 + kIdle + 3)), (std::vector<uint64_t>{25, 26, 27, 28}));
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
  EXPECT_EQ(window.reachFurther(newest, 4, 34), 34u);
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

// A window lasts three of the target its playlist announces where the storage holds that
// much: more segments than the count where they are shorter than the target (a target raised
// by one longer segment, which stays), never fewer than the count. Where every segment lasts
// the target, a count of 3 or more is the window as it is; a smaller one is raised to three.
// Placed by a window that gave none before (asking the count first, then as reachFurther says)
// and by one that follows the stream, alike.
TEST(LiveWindow, LastsThreeAnnouncedTargetDurationsWhereTheStorageHoldsThem) {
  struct Case {
    const char* what;
    std::vector<uint64_t> stored;  // segment lengths, 1/10000 s, oldest first
    uint64_t target;               // seconds
    // The segments listed for a count of 1..6.
    std::vector<size_t> listed;
  };
  const uint64_t s2 = 2 * kSecond;
  const std::vector<uint64_t> twenty(20, s2);
  auto with = [](std::vector<uint64_t> lengths, std::vector<uint64_t> newest) {
    lengths.insert(lengths.end(), newest.begin(), newest.end());
    return lengths;
  };
  const std::vector<Case> cases = {
      {"segments of the target", twenty, 2, {3, 3, 3, 4, 5, 6}},
      {"10 ms short of three targets", with(twenty, {s2, s2 - 100, s2}), 2, {4, 4, 4, 4, 5, 6}},
      {"shown as 2.00 s: three targets", with(twenty, {s2 - 40, s2 - 40, s2 - 40}), 2, {3, 3, 3, 4, 5, 6}},
      {"shown as 1.99 s: under three targets", with(twenty, {s2 - 60, s2 - 60, s2 - 60}), 2, {4, 4, 4, 4, 5, 6}},
      {"a target of 4 kept over 2 s segments", twenty, 4, {6, 6, 6, 6, 6, 6}},
      {"a target of 10 kept over 2 s segments", twenty, 10, {15, 15, 15, 15, 15, 15}},
      {"a 5 s scene cut newest: 5 + 5 x 2 s", with(twenty, {5 * kSecond}), 5, {6, 6, 6, 6, 6, 6}},
      {"a 5 s scene cut newest, 1 s short", with(twenty, {4 * kSecond}), 5, {7, 7, 7, 7, 7, 7}},
      {"short segments behind long ones", with(std::vector<uint64_t>(40, kSecond), {5 * kSecond, 5 * kSecond}), 5,
       {7, 7, 7, 7, 7, 7}},
      {"half-second segments, a target of 10", std::vector<uint64_t>(80, kSecond / 2), 10, {60, 60, 60, 60, 60, 60}},
      {"less stored than three targets: all of it", {s2, s2}, 4, {2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    for (uint32_t count = 1; count <= 6; ++count) {
      SCOPED_TRACE(std::string(c.what) + ", count " + std::to_string(count));
      const WindowRule rule{count, 3 * c.target * kSecond, 30, 0, 3 * c.target * kSecond};
      Storage storage;
      for (uint64_t ticks : c.stored) storage.add(ticks);
      LiveWindow fresh;
      const Answer answer = build(fresh, storage, rule, 1);
      EXPECT_EQ(answer.starts.size(), c.listed[count - 1]);
      // It ends with the newest, and lasts three targets but where the storage holds less.
      EXPECT_EQ(answer.starts.back(), storage.stored.back().start);
      if (answer.starts.size() < storage.stored.size()) {
        uint64_t shown = 0;
        for (size_t i = storage.stored.size() - answer.starts.size(); i < storage.stored.size(); ++i)
          shown += (storage.stored[i].duration + 50) / 100;
        EXPECT_GE(shown, 3 * c.target * 100);
      }
      // A window that gave windows before (and reads on with its own reach) lists the same.
      LiveWindow running;
      Storage growing;
      for (size_t i = 0; i + 1 < c.stored.size(); ++i) growing.add(c.stored[i]);
      build(running, growing, rule, 1);
      growing.add(c.stored.back());
      EXPECT_EQ(build(running, growing, rule, 2).starts, answer.starts);
    }
  }
}

// A window that lasts three target durations slides on as one of the count does: its first
// segment never goes back and leaves only once the segments after it last three targets; it
// asks the storage once a build while it lists more than the count; a catch-up beyond it after
// a hold comes back to it.
TEST(LiveWindow, AWindowOfThreeTargetsSlidesAndComesBackToItAfterACatchUp) {
  const WindowRule rule{4, 6 * kSecond, 30, 0, 30 * kSecond};  // a target of 10 s (one 10 s GOP)
  Storage storage;
  for (int i = 0; i < 20; ++i) storage.add(2 * kSecond);
  storage.add(10 * kSecond);
  for (int i = 0; i < 3; ++i) storage.add(2 * kSecond);
  auto durationAt = [&](uint64_t start) {
    for (const WindowSegment& segment : storage.stored)
      if (segment.start == start) return segment.duration;
    return uint64_t{0};
  };
  LiveWindow window;
  uint64_t now = 1;
  Answer last = build(window, storage, rule, ++now);
  // Seven of 2 s, the 10 s one and three of 2 s: 30 s.
  EXPECT_EQ(last.starts.size(), 11u);
  EXPECT_EQ(last.ticks, 30 * kSecond);
  for (int i = 0; i < 20; ++i) {
    storage.add(2 * kSecond);
    // Asked enough at once: no second read.
    const uint32_t asked = window.reach(rule.count, rule.most, kIdle, now + 1);
    EXPECT_EQ(window.reachFurther(storage.newest(asked), asked, rule.count + rule.most, rule.lasting), 0u);
    const Answer next = build(window, storage, rule, ++now);
    checkPromises(last, next, storage, rule);
    EXPECT_GE(next.ticks, 30 * kSecond);
    EXPECT_LT(next.ticks - durationAt(next.starts.front()), 30 * kSecond);
    last = next;
  }
  EXPECT_EQ(last.starts.size(), 15u);  // fifteen of 2 s, once the 10 s one left

  // Held through an outage, then twenty more at once: all of them after the held window, then
  // back to fifteen as it slides on (two a segment).
  window.noteHeld(last.starts.back(), std::nullopt);
  for (int i = 0; i < 20; ++i) storage.add(2 * kSecond);
  Answer next = build(window, storage, rule, ++now);
  EXPECT_EQ(next.starts.front(), last.starts.back() + 2 * kSecond);
  EXPECT_EQ(next.starts.size(), 20u);
  for (int i = 0; i < 8; ++i) {
    storage.add(2 * kSecond);
    last = next;
    next = build(window, storage, rule, ++now);
    checkPromises(last, next, storage, rule);
    EXPECT_EQ(next.starts.size(), std::max<size_t>(15, 20 - static_cast<size_t>(i + 1)));
  }
}

// A longer segment raises the target while players read on: the window never begins before
// the one given before (a media sequence never goes back), so it keeps its first segment and
// grows at its end until it lasts three of the raised target, then slides as a window placed
// afresh among the same segments does.
TEST(LiveWindow, ARaisedTargetKeepsTheFirstSegmentAndGrowsAtItsEnd) {
  const WindowRule atTwo{4, 6 * kSecond, 30, 0, 6 * kSecond};
  const WindowRule atFive{4, 15 * kSecond, 30, 0, 15 * kSecond};
  Storage storage;
  for (int i = 0; i < 20; ++i) storage.add(2 * kSecond);
  LiveWindow window;
  EXPECT_EQ(numbersOf(build(window, storage, atTwo, 1)), (std::vector<uint64_t>{17, 18, 19, 20}));
  storage.add(5 * kSecond);  // 21, from 40 s on
  // 17-20 and the 5 s one: 13 s (placed afresh: 16-21, 15 s).
  Answer last = build(window, storage, atFive, 2);
  EXPECT_EQ(last.starts.front(), storage.stored[16].start);
  EXPECT_EQ(last.starts.size(), 5u);
  LiveWindow fresh;
  EXPECT_EQ(build(fresh, storage, atFive, 2).starts.front(), storage.stored[15].start);
  storage.add(2 * kSecond);
  Answer next = build(window, storage, atFive, 3);
  checkPromises(last, next, storage, atFive);
  EXPECT_EQ(next.starts.front(), storage.stored[16].start);
  EXPECT_EQ(next.ticks, 15 * kSecond);
  for (uint64_t now = 4; now < 10; ++now) {
    storage.add(2 * kSecond);
    last = next;
    next = build(window, storage, atFive, now);
    checkPromises(last, next, storage, atFive);
    LiveWindow another;
    EXPECT_EQ(build(another, storage, atFive, now).starts, next.starts);
  }
}

// A resource that was live answers as one that was never live once no window was given for the
// idle time: a storage that lists it empty is then a stream that is not there, not one held.
TEST(LiveWindow, IsGivenUntilNoWindowWasGivenForTheIdleTime) {
  const WindowRule rule{4, 6 * kSecond, 30};
  struct Case {
    const char* what;
    uint64_t after;  // seconds after the window given
    bool asked;      // asked every second meanwhile (each build finding nothing)
    bool given;
  };
  const std::vector<Case> cases = {
      {"within the idle time, asked meanwhile", kIdle, true, true},
      {"past the idle time, asked meanwhile", kIdle + 1, true, false},
      {"within the idle time, unasked", kIdle, false, true},
      {"past the idle time, unasked", kIdle + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage storage;
    for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
    LiveWindow window;
    EXPECT_FALSE(window.given());
    build(window, storage, rule, 100);
    EXPECT_TRUE(window.given());
    if (c.asked)
      for (uint64_t t = 101; t < 100 + c.after; ++t) window.reach(rule.count, rule.most, kIdle, t);
    window.reach(rule.count, rule.most, kIdle, 100 + c.after);
    EXPECT_EQ(window.given(), c.given);
    // Given again with the next window.
    build(window, storage, rule, 100 + c.after + 1);
    EXPECT_TRUE(window.given());
  }
}

}  // namespace

namespace {

// A hole that a storage which answers late has not told about (`untold`) may be filled once it
// tells: the window neither moves past it nor keeps it as a hole. An edge with a window stays
// on the side before it, and one without takes a side before it too; once the storage tells
// (it holds the two lost segments), both list them, none passed over. Told that nothing fills
// it, the window goes on past it as past any hole.
TEST(LiveWindow, AHoleNotToldYetIsNeitherPassedOverNorKept) {
  const WindowRule rule{4, 6 * kSecond, 30};
  for (const bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "the late storage holds what fills it" : "nothing fills it");
    Storage storage;
    LiveWindow window;
    for (int i = 0; i < 8; ++i) storage.add(2 * kSecond);
    EXPECT_EQ(numbersOf(build(window, storage, rule, 1)), (std::vector<uint64_t>{5, 6, 7, 8}));
    storage.lose(4 * kSecond);  // segments 9 and 10
    for (int i = 0; i < 4; ++i) storage.add(2 * kSecond);
    const size_t afterHole = storage.stored.size() - 4;
    storage.stored[afterHole].untold = true;
    // The side after lasts, but the hole is not judged: the window stays.
    EXPECT_EQ(numbersOf(build(window, storage, rule, 2)), (std::vector<uint64_t>{5, 6, 7, 8}));
    LiveWindow fresh;
    EXPECT_EQ(numbersOf(build(fresh, storage, rule, 2)), (std::vector<uint64_t>{5, 6, 7, 8}));

    if (filled) {
      const uint64_t start = storage.stored[afterHole].start;
      storage.stored[afterHole].untold = storage.stored[afterHole].afterHole = false;
      storage.stored.insert(storage.stored.begin() + static_cast<std::ptrdiff_t>(afterHole),
                            {WindowSegment{start - 4 * kSecond, 2 * kSecond, true, false},
                             WindowSegment{start - 2 * kSecond, 2 * kSecond, true, false}});
      for (LiveWindow* edge : {&window, &fresh}) {
        const std::vector<uint64_t> listed = numbersOf(build(*edge, storage, rule, 3));
        ASSERT_FALSE(listed.empty());
        EXPECT_LE(listed.front(), 9u) << "the segments that fill the hole are passed over";
        EXPECT_EQ(listed.back(), 14u);
      }
    } else {
      storage.stored[afterHole].untold = false;
      EXPECT_EQ(numbersOf(build(window, storage, rule, 3)), (std::vector<uint64_t>{11, 12, 13, 14}));
      // Judged once, it stays one.
      storage.stored[afterHole].afterHole = false;
      storage.add(2 * kSecond);
      EXPECT_EQ(numbersOf(build(window, storage, rule, 4)), (std::vector<uint64_t>{12, 13, 14, 15}));
    }
  }
}

}  // namespace
