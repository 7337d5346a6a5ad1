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

// 2 s cells of a stream numbered by their grid: cell `index` is number kGridFirst + index.
constexpr uint64_t kGridCell = 20000;
constexpr uint32_t kGridFirst = 898721400;  // the cell of a time in 2026
std::vector<SequenceMap::Segment> gridCells(const std::vector<uint32_t>& indexes) {
  std::vector<SequenceMap::Segment> segments;
  for (uint32_t index : indexes)
    segments.push_back({(kGridFirst + index) * kGridCell, kGridCell, kGridFirst + index, 1});
  return segments;
}

// A hole rule that says `fills` of every hole (whether another storage may fill it).
SequenceMap::KeepHole everyHoleFilled(bool fills) {
  return [fills](const SequenceMap::Segment&, const SequenceMap::Segment&) { return fills; };
}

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

// The stream segments `indexes` as a storage holds them, numbered by it one after the other
// from `sequence` (a storage numbers on over a segment it lost), of source session `session`.
std::vector<SequenceMap::Segment> held(std::vector<uint64_t> indexes, uint32_t sequence, int64_t skew = 0,
                                       uint64_t session = 0) {
  std::vector<SequenceMap::Segment> segments;
  for (uint64_t index : indexes) {
    segments.push_back({static_cast<uint64_t>(static_cast<int64_t>(kStart + index * kDuration) + skew), kDuration,
                        sequence++, session});
  }
  return segments;
}

// A hole of one source session keeps numbers for the segments missing from it: the segments
// after it have the same numbers whether the hole is filled from another storage or not, in
// whichever order players meet the two.
TEST(SequenceMap, AHoleKeepsTheNumbersOfItsMissingSegments) {
  struct Read {
    std::string storage;
    std::vector<SequenceMap::Segment> window;
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;          // in order; the last one is checked
    std::vector<uint32_t> numbers;    // of the last read's segments
  };
  std::vector<SequenceMap::Segment> twoSessions = held({0, 1}, 1, 0, 1700000000);
  twoSessions.push_back(held({3}, 3, 0, 1700000007).front());
  const std::vector<Case> cases = {
      {"a lost segment", {{"a", held({0, 1, 3, 4}, 1)}}, {1, 2, 4, 5}},
      {"the hole filled by another storage later", {{"a", held({0, 1, 3, 4}, 1)}, {"b", held({0, 1, 2, 3, 4}, 501, 120)}},
       {1, 2, 3, 4, 5}},
      {"the hole filled only", {{"a", held({0, 1, 3, 4}, 1)}, {"b", held({2}, 503, 120)}}, {3}},
      {"filled first, then the hole", {{"b", held({0, 1, 2, 3}, 501, 120)}, {"a", held({0, 1, 3}, 1)}},
       {501, 502, 504}},
      {"the window after the hole, later", {{"a", held({0, 1, 3}, 1)}, {"a", held({3, 4, 5}, 3)}}, {4, 5, 6}},
      {"two segments lost", {{"a", held({0, 3}, 1)}}, {1, 4}},
      {"a segment lost in a session and another at its restart", {{"a", twoSessions}}, {1, 2, 3}},
      {"a stall longer than the numbers kept", {{"a", held({0, 1, 20}, 1)}}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceMap map;
    std::vector<uint32_t> numbers;
    for (const Read& read : c.reads) numbers = map.numbers(read.storage, read.window);
    EXPECT_EQ(numbers, c.numbers);
  }
}

// Whether a hole keeps its numbers is the caller's word, except that two segments around a
// hole that players already had numbered keep their distance (a hole kept while another
// storage could not be asked stays kept). Segments that meet are never numbered apart, even
// where the numbers remembered for their times (from windows cut otherwise) lie further apart.
TEST(SequenceMap, NumbersGivenAroundAHoleStayAndSegmentsThatMeetNumberOn) {
  const auto keep = [](bool yes) {
    return SequenceMap::KeepHole([yes](const SequenceMap::Segment&, const SequenceMap::Segment&) { return yes; });
  };
  // Segments 0 and 2 of the stream, 1 lost.
  const std::vector<SequenceMap::Segment> holed = held({0, 2}, 100);
  {
    SequenceMap map;
    EXPECT_EQ(map.numbers("a", holed, keep(false)), (std::vector<uint32_t>{100, 101}));
  }
  {
    SequenceMap map;
    EXPECT_EQ(map.numbers("a", holed, keep(true)), (std::vector<uint32_t>{100, 102}));
    // Later nothing can fill it any more: the numbers players have stay.
    EXPECT_EQ(map.numbers("a", holed, keep(false)), (std::vector<uint32_t>{100, 102}));
    // A window of segments twice as long that meet, starting where 0 and 2 did.
    const std::vector<SequenceMap::Segment> longer = {{kStart, 2 * kDuration, 7, 0},
                                                      {kStart + 2 * kDuration, 2 * kDuration, 8, 0}};
    EXPECT_EQ(map.numbers("a", longer), (std::vector<uint32_t>{100, 101}));
  }
}

// Two storages fed by ingests that number by the grid cell: b's ingest joined the source
// later, at a keyframe in the middle of a cell, so b's first segment is the shorter tail of
// the segment a holds for that cell, under the same number. Read from b once a is gone, that
// number keeps the URI players had: the shorter one at the window's head is left out; alone
// (a segment asked for by its time) it is still numbered.
TEST(SequenceMap, AShorterSegmentUnderANumberPlayersHadForAnotherIsLeftOutAtTheHead) {
  const uint64_t cell = kStart / kDuration * kDuration;
  const std::vector<SequenceMap::Segment> a = {{cell + 5970, kDuration, 577, 1}, {cell + kDuration + 5970, kDuration, 578, 1}};
  const std::vector<SequenceMap::Segment> b = {{cell + kSecond + 5970, kSecond, 577, 1},
                                               {cell + kDuration + 5970, kDuration, 578, 1},
                                               {cell + 2 * kDuration + 5970, kDuration, 579, 1}};
  size_t leftOut = 9;
  {
    SequenceMap map;
    EXPECT_EQ(map.numbers("a", a, {}, &leftOut), (std::vector<uint32_t>{577, 578}));
    EXPECT_EQ(leftOut, 0u);
    EXPECT_EQ(map.numbers("b", b, {}, &leftOut), (std::vector<uint32_t>{577, 578, 579}));
    EXPECT_EQ(leftOut, 1u);
    EXPECT_EQ(map.numbers("b", {b.front()}), (std::vector<uint32_t>{577}));
  }
  {
    SequenceMap fresh;  // an edge that never listed a's: b's own numbers, all listed
    EXPECT_EQ(fresh.numbers("b", b, {}, &leftOut), (std::vector<uint32_t>{577, 578, 579}));
    EXPECT_EQ(leftOut, 0u);
  }
}

TEST(SequenceMap, MissingSegmentsBetweenTwo) {
  using Segment = SequenceMap::Segment;
  struct Case {
    const char* what;
    Segment before, after;
    uint32_t missing;
  };
  const std::vector<Case> cases = {
      {"they meet", {0, 20000, 1, 0}, {20000, 20000, 2, 0}, 0},
      {"a few ms apart", {0, 20000, 1, 0}, {20120, 20000, 2, 0}, 0},
      {"a start repeated", {0, 20000, 1, 0}, {0, 20000, 2, 0}, 0},
      {"one lost", {0, 20000, 1, 0}, {40000, 20000, 2, 0}, 1},
      {"one lost, shorter segments around", {0, 19600, 1, 0}, {40200, 20000, 2, 0}, 1},
      {"three lost", {0, 20000, 1, 0}, {80000, 20000, 2, 0}, 3},
      {"another session", {0, 20000, 1, 5}, {40000, 20000, 2, 6}, 0},
      {"the same session", {0, 20000, 1, 5}, {40000, 20000, 2, 5}, 1},
      {"no duration to count by", {0, 0, 1, 0}, {40000, 20000, 2, 0}, 0},
      {"longer than the numbers kept", {0, 20000, 1, 0}, {(SequenceMap::kMaxMissing + 2) * 20000, 20000, 2, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SequenceMap::missingBetween(c.before, c.after), c.missing);
  }
}

// Storages fed alike (each ingest numbers a segment by its place on the source's clock, so
// two storages give one segment one number, times a few ticks apart) are numbered as they
// number: an edge that read one storage, failed over to the other and filled a hole from it,
// and an edge started afresh at any point give every segment the same number, and a hole
// that may yet be filled keeps its numbers on both. A hole nothing can fill is numbered over
// as with one storage.
TEST(SequenceMap, EdgesReadingStoragesThatNumberAlikeGiveTheSameNumbers) {
  const auto keep = [](bool yes) {
    return SequenceMap::KeepHole([yes](const SequenceMap::Segment&, const SequenceMap::Segment&) { return yes; });
  };
  // Stream segment i is number 900000 + i in both storages; b's times 12 ticks later.
  const auto alike = [](std::vector<uint64_t> indexes, int64_t skew) {
    std::vector<SequenceMap::Segment> segments;
    for (uint64_t index : indexes)
      segments.push_back({static_cast<uint64_t>(static_cast<int64_t>(kStart + index * kDuration) + skew), kDuration,
                          static_cast<uint32_t>(900000 + index), 1});
    return segments;
  };
  struct Read {
    const char* what;
    std::string storage;
    std::vector<SequenceMap::Segment> window;
    bool fillable;  // what the other storages say of its holes
  };
  std::vector<Read> reads = {
      {"a's window", "a", alike({10, 11, 12, 13}, 0), true},
      {"a lost 14 and 15, b holds them", "a", alike({12, 13, 16, 17}, 0), true},
      {"the hole filled from b", "b", alike({14, 15}, 12), true},
      {"a killed: b's window", "b", alike({14, 15, 16, 17, 18}, 12), true},
      {"b lost 20, a is down and cannot be asked", "b", alike({17, 18, 19, 21, 22}, 12), true},
      {"a back, read again", "a", alike({21, 22, 23}, 0), true},
  };
  // b's input lost for 3 s: its segment before the hole ends at the last clock it had (0.3 s
  // long), and the segment after it begins where its input came back; the numbers of the
  // two missing cells are kept for a, which holds them.
  std::vector<SequenceMap::Segment> cut = alike({24, 25, 26, 29, 30}, 12);
  cut[2].duration = 3000;
  cut[3].time += 4000;
  cut[3].duration -= 4000;
  reads.push_back({"b's input lost", "b", cut, true});
  SequenceMap first;
  for (size_t started = 0; started < reads.size(); ++started) {
    SequenceMap fresh;  // an edge started before reads[started]
    for (size_t i = 0; i < reads.size(); ++i) {
      const Read& read = reads[i];
      SCOPED_TRACE(std::string(read.what) + ", the second edge started before: " + reads[started].what);
      std::vector<uint32_t> expected;
      for (const auto& segment : read.window) expected.push_back(segment.sequence);
      if (started == 0) {
        EXPECT_EQ(first.numbers(read.storage, read.window, keep(read.fillable)), expected);
      }
      if (i >= started) {
        EXPECT_EQ(fresh.numbers(read.storage, read.window, keep(read.fillable)), expected);
      }
    }
  }
  SequenceMap one;
  EXPECT_EQ(one.numbers("b", alike({18, 19, 21, 22}, 0), keep(false)),
            (std::vector<uint32_t>{900018, 900019, 900020, 900021}));
}

// Segments numbered by the cell of a 2 s grid they start in (as every ingest of a resource
// numbers them), with a hole that no storage fills (the source itself stopped): the numbers
// of its cells are kept, so an edge that listed the hole, one started after it and one that
// reads the window in other steps give every segment the same number. Numbered over, the
// first edge would number every later segment one below the others for good.
TEST(SequenceMap, AHoleNothingFillsKeepsTheNumbersOfTheGrid) {
  const auto nothing = SequenceMap::KeepHole([](const SequenceMap::Segment&, const SequenceMap::Segment&) {
    return false;
  });
  const auto cells = gridCells;
  const auto own = [](const std::vector<SequenceMap::Segment>& window) {
    std::vector<uint32_t> numbers;
    for (const auto& segment : window) numbers.push_back(segment.sequence);
    return numbers;
  };
  // The source stopped for cell 4; the segment before the hole ends early, the one after it
  // starts late in its cell.
  std::vector<SequenceMap::Segment> around = cells({1, 2, 3, 5, 6});
  around[2].duration = 4400;
  around[3].time += 5000;
  around[3].duration -= 5000;
  const std::vector<std::vector<SequenceMap::Segment>> windows = {
      cells({0, 1, 2}), {around[0], around[1], around[2]}, around, {around[2], around[3], around[4]},
      {around[3], around[4]}};
  for (size_t started = 0; started < windows.size(); ++started) {
    SCOPED_TRACE("an edge started before window " + std::to_string(started));
    SequenceMap edge;
    for (size_t i = started; i < windows.size(); ++i)
      EXPECT_EQ(edge.numbers("a", windows[i], nothing), own(windows[i])) << "window " << i;
  }
}

// One ingest lost its input from 0.4 s into cell 2 until just before the key frame 1 s into
// cell 3: its segment of cell 2 is cut short and that of cell 3 begins late, 2.6 s of time
// between them and no cell left out. The grid numbers them, whether or not another storage
// holds media there: no number is kept for a segment between them, which would number every
// later one apart from an edge that reads a storage holding both cells whole.
TEST(SequenceMap, NextCellsLeaveNoNumberOutHoweverFarApartTheirSegmentsAre) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 898721400;
  std::vector<SequenceMap::Segment> window;
  for (uint32_t index : {0, 1, 2, 3, 4}) window.push_back({(kFirst + index) * kCell, kCell, kFirst + index, 1});
  window[2].duration = 4000;
  window[3].time += 10000;
  window[3].duration -= 10000;
  const std::vector<uint32_t> own{kFirst, kFirst + 1, kFirst + 2, kFirst + 3, kFirst + 4};
  for (const bool fillable : {true, false}) {
    SCOPED_TRACE(fillable ? "another storage holds media there" : "nothing fills it");
    SequenceMap edge;
    EXPECT_EQ(edge.numbers("a", window, [fillable](const SequenceMap::Segment&, const SequenceMap::Segment&) {
      return fillable;
    }), own);
  }
}

// A hole the grid numbers more than ten cells wide (the source stopped for 30 s): a
// playlist's window never lists both sides of it where nothing fills it, so that every
// segment keeps its grid number on every edge; the window begins after it. Where another
// storage holds its media (only the serving storage's input stopped), its grid numbers are
// kept for what fills it, the window keeps both sides and the hole is not noted as one
// nothing fills. A segment asked for alone keeps its own number.
TEST(SequenceMap, AWindowBeginsAfterAHoleTooWideForGapEntries) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 898721400;
  const auto cells = gridCells;
  const std::vector<std::vector<SequenceMap::Segment>> windows = {cells({0, 1, 2}), cells({1, 2, 3}),
                                                                  cells({2, 3, 19}), cells({3, 19, 20}),
                                                                  cells({19, 20, 21})};
  const auto says = everyHoleFilled;
  struct Case {
    const char* what;
    SequenceMap::KeepHole keepHole;
    std::vector<size_t> heads;  // left out of each window
  };
  const std::vector<Case> cases = {{"no storage asked", {}, {0, 0, 2, 1, 0}},
                                   {"nothing fills it", says(false), {0, 0, 2, 1, 0}},
                                   {"another storage holds it", says(true), {0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t started = 0; started < windows.size(); ++started) {
      SCOPED_TRACE("an edge started before window " + std::to_string(started));
      SequenceMap edge;
      for (size_t i = started; i < windows.size(); ++i) {
        size_t leftOut = 99;
        const std::vector<uint32_t> numbers = edge.numbers("a", windows[i], c.keepHole, &leftOut);
        EXPECT_EQ(leftOut, c.heads[i]) << "window " << i;
        for (size_t k = leftOut; k < windows[i].size(); ++k)
          EXPECT_EQ(numbers[k], windows[i][k].sequence) << "window " << i << ", segment " << k;
      }
      EXPECT_FALSE(edge.unfilledBefore(windows.back().front().time, kCell));
    }
  }
  // Wider than what is kept for another storage's media: left out all the same.
  size_t leftOut = 99;
  SequenceMap wide;
  wide.numbers("a", cells({0, 1, SequenceMap::kMaxFilled + 3, SequenceMap::kMaxFilled + 4}), says(true), &leftOut);
  EXPECT_EQ(leftOut, 2u);
  SequenceMap alone;
  EXPECT_EQ(alone.numbers("a", cells({2, 3}), {}, nullptr), (std::vector<uint32_t>{kFirst + 2, kFirst + 3}));
  EXPECT_EQ(alone.numbers("a", cells({19}), {}, nullptr), (std::vector<uint32_t>{kFirst + 19}));
}

// The same windows of a live playlist (`sideBefore`): the side before a hole too wide for gap
// entries that nothing fills is kept, numbered as before, and the hole noted as one nothing
// fills, so that the playlist lists one side of it at a time (resource::LiveWindow); the side
// after keeps the numbers it has without it. Where another storage holds its media, or where
// the other storages were not asked, nothing changes.
TEST(SequenceMap, ALivePlaylistKeepsTheSideBeforeAHoleTooWideForGapEntries) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 898721400;
  const auto cells = gridCells;
  const std::vector<std::vector<SequenceMap::Segment>> windows = {cells({0, 1, 2}), cells({1, 2, 3}),
                                                                  cells({2, 3, 19}), cells({3, 19, 20}),
                                                                  cells({0, 1, 2, 3, 19, 20, 21})};
  const auto says = everyHoleFilled;
  struct Case {
    const char* what;
    SequenceMap::KeepHole keepHole;
    std::vector<size_t> heads;  // left out of each window
    bool noted;                 // the hole noted as one nothing fills
  };
  const std::vector<Case> cases = {{"no storage asked", {}, {0, 0, 2, 1, 4}, false},
                                   {"nothing fills it", says(false), {0, 0, 0, 0, 0}, true},
                                   {"another storage holds it", says(true), {0, 0, 0, 0, 0}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t started = 0; started < windows.size(); ++started) {
      SCOPED_TRACE("an edge started before window " + std::to_string(started));
      SequenceMap edge;
      for (size_t i = started; i < windows.size(); ++i) {
        size_t leftOut = 99;
        const std::vector<uint32_t> numbers = edge.numbers("a", windows[i], c.keepHole, &leftOut, true);
        EXPECT_EQ(leftOut, c.heads[i]) << "window " << i;
        for (size_t k = leftOut; k < windows[i].size(); ++k)
          EXPECT_EQ(numbers[k], windows[i][k].sequence) << "window " << i << ", segment " << k;
      }
      EXPECT_EQ(edge.unfilledBefore((kFirst + 19) * kCell, kCell), c.noted);
      // The storage's numbering stays mapped as the side after maps it: a lone segment after
      // the hole keeps its own number.
      EXPECT_EQ(edge.number("a", cells({22})), kFirst + 22);
    }
  }
}

// A source restart (a new source session after the source stopped for a cell) keeps no
// numbers: where the storage numbered on from the last one, every edge gives its own numbers;
// where it left the cell's number out (grid numbers kept at a new session), the segments
// after it number on from the one before, so that players meet a discontinuity and no gap
// entry. A hole of one session that nothing may fill keeps the grid's numbers and is noted,
// so that a playlist lists one side of it only; one that another storage may fill is not.
TEST(SequenceMap, ARestartKeepsNoNumbersAndAHoleNothingFillsIsNoted) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 898721400;
  // The stream's cells `indexes` of source session `session`, numbered `numbers` (0: by the
  // cell they start in).
  const auto cells = [&](std::vector<uint32_t> indexes, uint64_t session, std::vector<uint32_t> numbers = {}) {
    std::vector<SequenceMap::Segment> segments;
    for (size_t i = 0; i < indexes.size(); ++i)
      segments.push_back({(kFirst + indexes[i]) * kCell, kCell,
                          i < numbers.size() && numbers[i] != 0 ? numbers[i] : kFirst + indexes[i], session});
    return segments;
  };
  const auto join = [](std::vector<SequenceMap::Segment> a, const std::vector<SequenceMap::Segment>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto keep = [](bool yes) {
    return SequenceMap::KeepHole([yes](const SequenceMap::Segment&, const SequenceMap::Segment&) { return yes; });
  };
  struct Case {
    const char* what;
    std::vector<std::vector<SequenceMap::Segment>> windows;  // in order; the last one is checked
    bool fillable;                                           // what the other storages say
    std::vector<uint32_t> numbers;                           // of the last window, on every edge
    bool noted;                                              // the last segment follows a noted hole
  };
  const uint32_t n = kFirst;
  const std::vector<Case> cases = {
      {"a restart the storage numbered on over",
       {cells({0, 1, 2}, 1), join(cells({1, 2}, 1), cells({4}, 2, {n + 3})),
        join(cells({2}, 1), cells({4, 5}, 2, {n + 3, n + 4}))},
       false, {n + 2, n + 3, n + 4}, false},
      {"a restart whose cell the storage left out",
       {cells({0, 1, 2}, 1), join(cells({1, 2}, 1), cells({4}, 2)), join(cells({2}, 1), cells({4, 5}, 2))},
       false, {n + 2, n + 3, n + 4}, false},
      {"a restart another storage lists",
       {cells({0, 1, 2}, 1), join(cells({1, 2}, 1), cells({4}, 2))}, true, {n + 1, n + 2, n + 3}, false},
      {"a hole of one session nothing fills", {cells({0, 1, 2}, 1), cells({1, 2, 4}, 1)}, false,
       {n + 1, n + 2, n + 4}, true},
      {"the same hole another storage may fill", {cells({0, 1, 2}, 1), cells({1, 2, 4}, 1)}, true,
       {n + 1, n + 2, n + 4}, false},
  };
  for (const Case& c : cases) {
    // An edge that read every window, and one started before the last.
    for (size_t started : {size_t{0}, c.windows.size() - 1}) {
      SCOPED_TRACE(std::string(c.what) + ", an edge started before window " + std::to_string(started));
      SequenceMap edge;
      std::vector<uint32_t> numbers;
      for (size_t i = started; i < c.windows.size(); ++i) numbers = edge.numbers("a", c.windows[i], keep(c.fillable));
      EXPECT_EQ(numbers, c.numbers);
      const SequenceMap::Segment& last = c.windows.back().back();
      EXPECT_EQ(edge.unfilledBefore(last.time, last.duration), c.noted);
      EXPECT_FALSE(edge.unfilledBefore(c.windows.back().front().time, kCell));
    }
  }
}

}  // namespace
}  // namespace edgecast::resource

namespace edgecast::resource {
namespace {

// A hole of the grid that every storage lost (a loss both ingests shared) is noted from the
// serving storage's window, whose caller asked the others. Numbering another storage's window
// of the same hole to find what could fill it (the caller tells nothing of the others) leaves
// the note: players get no gap entries for it. A later window whose caller hears that a
// storage holds media there takes the note back.
TEST(SequenceMap, OnlyACallerThatAskedTheOtherStoragesNotesAHoleOrTakesTheNoteBack) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 898721400;
  const auto cells = [&](std::vector<uint32_t> indexes, int64_t skew) {
    std::vector<SequenceMap::Segment> segments;
    for (uint32_t index : indexes)
      segments.push_back({static_cast<uint64_t>(static_cast<int64_t>((kFirst + index) * kCell) + skew), kCell,
                          kFirst + index, 1});
    return segments;
  };
  const auto keep = [](bool yes) {
    return SequenceMap::KeepHole([yes](const SequenceMap::Segment&, const SequenceMap::Segment&) { return yes; });
  };
  const std::vector<SequenceMap::Segment> served = cells({1, 2, 5, 6}, 0), other = cells({2, 5}, 40);
  SequenceMap map;
  map.numbers("b", served, keep(false));
  EXPECT_TRUE(map.unfilledBefore(served[2].time, kCell));
  EXPECT_EQ(map.numbers("a", other), (std::vector<uint32_t>{kFirst + 2, kFirst + 5}));
  EXPECT_TRUE(map.unfilledBefore(served[2].time, kCell)) << "another storage's window took the note back";
  map.numbers("b", served, keep(true));
  EXPECT_FALSE(map.unfilledBefore(served[2].time, kCell));
}

// A source cut at scene changes: keyframes 1.2 to 4.8 s apart at a target of 2 s. The
// storage numbers its segments one after the other (they meet), off the grid. Entries of one
// stored resource and edges that begin reading it at other moments, live and time-shifted,
// in windows of other lengths, coming back after their window passed, and asking segments
// alone give each segment the storage's number. A segment that follows one less than half
// as long starts within half its own length of that one: it is no copy of it.
TEST(SequenceMap, SceneCutSegmentsKeepTheStorageNumbersWhoeverReadsThem) {
  constexpr uint32_t kFirstNumber = 898758200;
  const double lengths[] = {4.8, 2.0, 3.6, 1.6, 4.4, 2.8, 2.4, 3.2, 1.2, 4.0, 2.2};
  std::vector<SequenceMap::Segment> stream;
  uint64_t time = 17975165640000;
  for (uint32_t i = 0; i < 160; ++i) {
    const auto duration = static_cast<uint64_t>(lengths[i % std::size(lengths)] * kSecond);
    stream.push_back({time, duration, kFirstNumber + i, 1});
    time += duration;
  }
  const auto slice = [&](size_t from, size_t count) {
    return std::vector<SequenceMap::Segment>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                             stream.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  struct Reader {
    const char* what;
    size_t start;      // the first live step it reads
    size_t count;      // segments per window
    size_t step;       // how far the live window moves between two reads
    bool aloneFirst;   // asks the newest segment alone before its window lists it
    size_t shiftedAt;  // a time-shifted window read first, this many segments back (0: none)
    // Then a window of another storage that numbers alike (its times 4 ms later), read this
    // many segments before the last live window (0: none): apart from every segment listed.
    size_t otherBack = 0;
  };
  const std::vector<Reader> readers = {
      {"an entry read from the start", 0, 5, 1, false, 0},
      {"an entry read from step 17", 17, 5, 1, false, 0},
      {"a player back each time its window passed", 3, 4, 4, false, 0},
      {"one back a segment later each time", 5, 3, 4, false, 0},
      {"the newest segment asked alone first", 2, 4, 1, true, 0},
      {"a later edge with windows of 3", 40, 3, 1, false, 0},
      {"a later edge asked a time-shifted window first", 60, 4, 1, false, 45},
      {"an edge asked an old window an hour back", 120, 6, 2, true, 110},
      {"then another storage's window of long before", 100, 4, 1, false, 0, 90},
      {"then another storage's window of a while before", 60, 5, 3, true, 0, 25},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.what);
    SequenceMap map;
    if (reader.shiftedAt != 0) {
      const auto window = slice(reader.start - reader.shiftedAt, reader.count);
      const auto numbers = map.numbers("a", window, {}, nullptr);
      for (size_t k = 0; k < window.size(); ++k) EXPECT_EQ(numbers[k], window[k].sequence) << "time-shifted " << k;
    }
    for (size_t step = reader.start; step + reader.count <= stream.size(); step += reader.step) {
      const auto window = slice(step, reader.count);
      if (reader.aloneFirst) {
        EXPECT_EQ(map.number("a", {window.back()}), window.back().sequence) << "step " << step << ", alone first";
      }
      size_t leftOut = 0;
      const auto numbers = map.numbers("a", window, {}, &leftOut);
      EXPECT_EQ(leftOut, 0u) << "step " << step;
      for (size_t k = 0; k < window.size(); ++k) EXPECT_EQ(numbers[k], window[k].sequence) << "step " << step;
      // The newest segment, fetched by its time.
      EXPECT_EQ(map.number("a", {window.back()}), window.back().sequence) << "step " << step;
    }
    if (reader.otherBack != 0) {
      auto window = slice(stream.size() - reader.count - reader.otherBack, reader.count);
      for (auto& segment : window) segment.time += 40;
      const auto numbers = map.numbers("b", window, {}, nullptr);
      for (size_t k = 0; k < window.size(); ++k) EXPECT_EQ(numbers[k], window[k].sequence) << "the other storage's " << k;
    }
  }
}

// A hole judged while a storage had not told is marked at the segment after it, found within
// half a segment of that start (the storages' times differ a little), and unmarked once
// judged with every storage's answer.
TEST(SequenceMap, AHoleNotToldIsFoundWithinHalfASegmentOfItsSideAfter) {
  SequenceMap map;
  const uint64_t after = kStart + 10 * kDuration;
  EXPECT_FALSE(map.untoldBefore(after, kDuration));
  map.noteUntold(after, kDuration, true);
  struct Case {
    int64_t offset;
    uint64_t duration;
    bool found;
  };
  const Case cases[] = {
      {0, kDuration, true},
      {-static_cast<int64_t>(kDuration / 2) + 1, kDuration, true},
      {static_cast<int64_t>(kDuration / 2), kDuration, true},
      {static_cast<int64_t>(kDuration / 2) + 1, kDuration, false},
      {-static_cast<int64_t>(kDuration / 2), kDuration, false},
      {static_cast<int64_t>(kDuration), kDuration, false},  // the next segment
      {static_cast<int64_t>(kSecond / 4), kSecond / 2, true},  // a half-second segment: a quarter second
      {static_cast<int64_t>(kSecond / 4) + 1, kSecond / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(map.untoldBefore(static_cast<uint64_t>(static_cast<int64_t>(after) + c.offset), c.duration), c.found);
  }
  // Marked again: still one mark; judged with a slightly other time: gone.
  map.noteUntold(after + 10, kDuration, true);
  map.noteUntold(after - 100, kDuration, false);
  EXPECT_FALSE(map.untoldBefore(after, kDuration));
  EXPECT_FALSE(map.untoldBefore(after + 10, kDuration));
  // Judged without a mark: nothing changes; another hole's mark stays.
  map.noteUntold(after + 20 * kDuration, kDuration, true);
  map.noteUntold(after, kDuration, false);
  EXPECT_TRUE(map.untoldBefore(after + 20 * kDuration, kDuration));
}

}  // namespace
}  // namespace edgecast::resource
