// What a pusher and a peer storage can count on (filing_rule.h), over stalls, resends, late
// tracks and restarts: each case is pushed into storage A as it comes over a path that may be
// held, and into storage B at once; what A stores answers each push, and where everything came
// within the bound both hold the same entries under the same numbers. Then: when a lookup lists
// a track's newest segment.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <list>
#include <tuple>
#include <algorithm>
#include <string>
#include <vector>

#include "chunkvault/src/resource/resource.h"
#include "chunkvault/tests/resource_test_support.h"

namespace chunkvault {

using namespace testsupport;
using resource::StorageResource;

namespace {

struct Push {
  uint16_t track;
  double at;        // seconds
  double duration;  // seconds
  uint32_t pushed;
  std::string payload;
  uint32_t stored;       // what A answers; 0: not stored
  int64_t waitMs = 100;  // A's path holds it back this long after the push before it
  bool restartBefore = false;  // A restarts before it (the pusher reconnects and sends again)
};

// Per track, syncTime -> number of every entry held.
using Held = std::map<uint16_t, std::map<uint64_t, uint32_t>>;

struct FilingTest : ::testing::Test {
  Storage storage;

  // B's clock: B gets every push 100 ms after the one before.
  std::shared_ptr<resource::ManualClock> clockB = std::make_shared<resource::ManualClock>(1600000000000);

  // An item a second (a new one at each segment), as a short file_limit makes them: what the
  // rule decides must not depend on where items begin.
  std::shared_ptr<StorageResource> make(const std::string& rid, std::shared_ptr<resource::Clock> clock = nullptr,
                                        uint64_t fileLimit = 1) {
    return std::make_shared<StorageResource>(storage.models, rid, 3600, fileLimit, 0, "disk",
                                             clock ? clock : storage.clock);
  }
  static Held held(StorageResource& r, const std::set<uint16_t>& tracks) {
    Held out;
    for (uint16_t track : tracks) {
      for (const auto& item : r.items()) {
        for (const auto& [time, e] : item->getTrackEntries(track)) out[track][time] = e->sequence;
      }
    }
    return out;
  }
  // The numbers of a track's live window (ten segments, as an edge asks).
  std::vector<uint32_t> listed(StorageResource& r, uint16_t track) {
    std::vector<uint32_t> out;
    for (const auto& e : r.getEntriesForTime(track, true, 10, 0, 0).entries) out.push_back(e->sequence);
    return out;
  }
};

TEST_F(FilingTest, WhatAPusherSendsWithinTheBoundIsStoredAlikeInEveryStorage) {
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    bool alike;                // B, fed at once, holds what A holds
    const char* said = nullptr;  // a line of A's log
  };
  const Case cases[] = {
      {"picture and sound in whole segments, no stall",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6, 2000}, {2, 1002, 2, 6, "a6", 6},
        {1, 1004, 2, 7, "v7", 7, 2000}, {2, 1004, 2, 7, "a7", 7}},
       true},
      {"the path held 8 s after a picture: its sound is stored",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6, 2000},
        {2, 1002, 2, 6, "a6", 6, 8000}, {1, 1004, 2, 7, "v7", 7}, {2, 1004, 2, 7, "a7", 7}},
       true},
      {"the path held 12 s after a picture: its sound is refused, the next segment's is not",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6, 2000},
        {2, 1002, 2, 6, "a6", 0, 12000}, {1, 1004, 2, 7, "v7", 7}, {2, 1004, 2, 7, "a7", 7}},
       false,
       "belongs to segment 6, which was listed without it: not stored"},
      {"2 s segments in 0.5 s fragments, the path held 3.5 s inside one: numbers as pushed",
       {{1, 1000, 0.5, 5, "5a", 5}, {1, 1000.5, 0.5, 5, "5b", 5, 500}, {1, 1001, 0.5, 5, "5c", 5, 500},
        {1, 1001.5, 0.5, 5, "5d", 5, 500}, {1, 1002, 0.5, 6, "6a", 6, 500}, {1, 1002.5, 0.5, 6, "6b", 6, 3500},
        {1, 1003, 0.5, 6, "6c", 6}, {1, 1003.5, 0.5, 6, "6d", 6}, {1, 1004, 0.5, 7, "7a", 7, 500}},
       true},
      {"fragments whose last of each segment comes 3.75 s late",
       {{1, 1000, 0.5, 5, "5a", 5}, {1, 1000.5, 0.5, 5, "5b", 5, 500}, {1, 1001, 0.5, 5, "5c", 5, 500},
        {1, 1001.5, 0.5, 5, "5d", 5, 3750}, {1, 1002, 0.5, 6, "6a", 6}, {1, 1002.5, 0.5, 6, "6b", 6},
        {1, 1003, 0.5, 6, "6c", 6}, {1, 1003.5, 0.5, 6, "6d", 6, 3750}, {1, 1004, 0.5, 7, "7a", 7}},
       true},
      {"fragments, the path held 12 s inside a segment: its rest is refused, the next one as pushed",
       {{1, 1000, 0.5, 5, "5a", 5}, {1, 1000.5, 0.5, 5, "5b", 5, 500}, {1, 1001, 0.5, 6, "6a", 6, 500},
        {1, 1001.5, 0.5, 6, "6b", 0, 12000}, {1, 1002, 0.5, 7, "7a", 7}, {1, 1002.5, 0.5, 7, "7b", 7}},
       false,
       "(pushed 6) comes after its segment 6 was listed: not stored"},
      {"sound pushed a fragment behind its picture, in fragments",
       {{1, 1000, 1, 5, "v5a", 5}, {1, 1001, 1, 5, "v5b", 5}, {2, 1000, 1, 5, "a5a", 5}, {1, 1002, 1, 6, "v6a", 6},
        {2, 1001, 1, 5, "a5b", 5}, {1, 1003, 1, 6, "v6b", 6}, {2, 1002, 1, 6, "a6a", 6}, {1, 1004, 1, 7, "v7a", 7},
        {2, 1003, 1, 6, "a6b", 6}},
       true},
      {"a restart after a picture: the sound sent again after it is stored, the picture once",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6},
        {1, 1002, 2, 6, "v6", 0, 2000, true}, {2, 1002, 2, 6, "a6", 6}, {1, 1004, 2, 7, "v7", 7},
        {2, 1004, 2, 7, "a7", 7}},
       true,
       "was stored before as 6: not stored twice"},
      {"a restart inside a segment pushed in fragments: its rest joins it",
       {{1, 1000, 0.5, 5, "5a", 5}, {1, 1000.5, 0.5, 5, "5b", 5}, {1, 1001, 0.5, 6, "6a", 6},
        {1, 1001, 0.5, 6, "6a", 0, 2000, true}, {1, 1001.5, 0.5, 6, "6b", 6}, {1, 1002, 0.5, 7, "7a", 7}},
       true},
      {"other bytes sent again for a stored time: the stored ones stay",
       {{1, 1000, 2, 5, "v5", 5}, {1, 1002, 2, 6, "v6", 6}, {1, 1002, 2, 6, "other", 0}, {1, 1004, 2, 7, "v7", 7}},
       false,
       "with other bytes or another duration: not stored, the stored one stays"},
  };
  int index = 0;
  for (const uint64_t fileLimit : {1, 600})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", file_limit " + std::to_string(fileLimit));
    LogCapture log;
    const std::string ridA = "a" + std::to_string(index), ridB = "b" + std::to_string(index);
    ++index;
    auto a = make(ridA, nullptr, fileLimit);
    auto b = make(ridB, clockB, fileLimit);
    std::set<uint16_t> tracks;
    for (const auto& p : c.pushes) tracks.insert(p.track);
    for (uint16_t track : tracks) {
      ASSERT_TRUE(fileInit(*a, tsInit(ridA, track, ticks(1000))));
      ASSERT_TRUE(fileInit(*b, tsInit(ridB, track, ticks(1000))));
    }
    for (const auto& p : c.pushes) {
      // B gets every push at once; A as its path lets it through.
      clockB->advanceMillis(100);
      file(*b, fragment(ridB, p.track, p.pushed, ticks(p.at), ticks(p.duration), p.payload));
      storage.clock->advanceMillis(p.waitMs);
      // Lookups meanwhile (an edge polling A) change nothing of what is stored.
      for (uint16_t track : tracks) listed(*a, track);
      if (p.restartBefore) {
        a = make(ridA, nullptr, fileLimit);
        a->indexFromDataModel(storage.models->find("disk"));
      }
      EXPECT_EQ(file(*a, fragment(ridA, p.track, p.pushed, ticks(p.at), ticks(p.duration), p.payload)), p.stored)
          << p.payload;
    }
    if (c.alike) {
      EXPECT_EQ(held(*a, tracks), held(*b, tracks));
    }
    if (c.said) {
      EXPECT_TRUE(log.contains(c.said)) << log.text();
    }
  }
}

// The bound counts from each segment's first part, on every track: A/V pushed at the pace of the
// media in segments of 1 to 6 s, whole or in 0.5 s parts, A's path held after a part of segment
// 6 until just inside or just outside the bound from that segment's first part. Inside, A holds
// what B (fed at once) holds; outside, A refuses the rest of segment 6 only. C, a copy A forwards
// to, holds what A holds although its own path delays the held part past the bound by its own
// clock; a storage fed the same without the forwarded mark decides by its clock instead.
TEST_F(FilingTest, APartWithinTheBoundOfItsSegmentsFirstPartIsStoredInOriginAndCopy) {
  enum class Shape { Whole, PartsHeldAfterPicture, PartsHeldAfterSound };
  struct Send {
    uint16_t track;
    double at;        // media time, s
    double duration;  // s
    uint32_t pushed;
    std::string payload;
    double sentAt;  // s after the first push
  };
  struct Arrival {
    const Send* send;
    uint32_t stored;  // what A answered
  };
  int index = 0;
  for (const double segment : {1.0, 2.0, 4.0, 6.0})
  for (const Shape shape : {Shape::Whole, Shape::PartsHeldAfterPicture, Shape::PartsHeldAfterSound})
  for (const double hold : {9.9, 10.1}) {
    const char* shapeName = shape == Shape::Whole                   ? "whole segments, held after the picture"
                            : shape == Shape::PartsHeldAfterPicture ? "parts, held after the picture's first"
                                                                    : "parts, held after the sound's first";
    SCOPED_TRACE(std::to_string(segment) + " s segments, " + shapeName + ", " + std::to_string(hold) +
                 " s after the segment's first part");
    const std::string n = std::to_string(index++);
    LogCapture log;
    auto a = make("ba" + n), b = make("bb" + n, clockB);
    auto cClock = std::make_shared<resource::ManualClock>(1700000000000);
    auto dClock = std::make_shared<resource::ManualClock>(1700000000000);
    auto c = make("bc" + n, cClock), d = make("bd" + n, dClock);
    for (uint16_t track : {1, 2}) {
      for (auto* r : {a.get(), b.get(), c.get(), d.get()}) ASSERT_TRUE(fileInit(*r, tsInit(r->rid(), track, ticks(1000))));
    }
    // Segments 5 to 8, each part of the picture then the same part of the sound.
    const double part = shape == Shape::Whole ? segment : 0.5;
    std::vector<Send> sends;
    size_t heldAfter = 0, firstOfHeld = 0;
    for (uint32_t k = 5; k <= 8; ++k) {
      for (double i = 0; i < segment - 1e-9; i += part) {
        const double at = (k - 5) * segment + i;
        if (k == 6 && i == 0) firstOfHeld = sends.size();
        sends.push_back({1, 1000 + at, part, k, "v" + std::to_string(k) + "@" + std::to_string(at), at});
        if (k == 6 && i == 0 && shape != Shape::PartsHeldAfterSound) heldAfter = sends.size() - 1;
        sends.push_back({2, 1000 + at, part, k, "a" + std::to_string(k) + "@" + std::to_string(at), at + 0.05});
        if (k == 6 && i == 0 && shape == Shape::PartsHeldAfterSound) heldAfter = sends.size() - 1;
      }
    }
    // A gets each part when its path lets it through: what came after the held one waits until
    // `hold` after the segment's first part came, then goes in order.
    std::vector<double> arrives(sends.size());
    for (size_t i = 0; i < sends.size(); ++i) {
      arrives[i] = sends[i].sentAt;
      if (i > heldAfter) arrives[i] = std::max(arrives[i], arrives[firstOfHeld] + hold);
      if (i > 0) arrives[i] = std::max(arrives[i], arrives[i - 1] + 0.001);
    }
    const int64_t startB = clockB->nowMillis(), startA = storage.clock->nowMillis();
    auto at = [](int64_t start, double s) { return start + static_cast<int64_t>(s * 1000 + 0.5); };
    std::vector<Arrival> stored;
    for (size_t i = 0; i < sends.size(); ++i) {
      const Send& s = sends[i];
      clockB->setMillis(at(startB, s.sentAt));
      ASSERT_EQ(file(*b, fragment(b->rid(), s.track, s.pushed, ticks(s.at), ticks(s.duration), s.payload)), s.pushed);
    }
    for (size_t i = 0; i < sends.size(); ++i) {
      const Send& s = sends[i];
      storage.clock->setMillis(at(startA, arrives[i]));
      for (uint16_t track : {1, 2}) listed(*a, track);
      stored.push_back({&s, file(*a, fragment(a->rid(), s.track, s.pushed, ticks(s.at), ticks(s.duration), s.payload))});
    }
    // The copies get what A stored, under its number, 0.2 s after A took it, the parts after the
    // held one 1 s later still: the held part comes past the bound by their own clocks.
    const int64_t startC = cClock->nowMillis();
    for (size_t i = 0; i < stored.size(); ++i) {
      if (stored[i].stored == 0) continue;
      const Send& s = *stored[i].send;
      const double delay = i > heldAfter ? 1.2 : 0.2;
      for (auto& [r, clock, marked] : {std::tuple{c.get(), cClock.get(), true}, std::tuple{d.get(), dClock.get(), false}}) {
        clock->setMillis(at(startC, arrives[i] + delay));
        for (uint16_t track : {1, 2}) listed(*r, track);
        ::resource::Fragment f = fragment(r->rid(), s.track, stored[i].stored, ticks(s.at), ticks(s.duration), s.payload);
        f.forwarded = marked;
        file(*r, f);
      }
    }
    // What each holds, with the payloads: B holds everything as pushed.
    auto contents = [](StorageResource& r) {
      std::map<std::string, uint32_t> out;
      for (uint16_t track : {1, 2}) {
        for (const auto& item : r.items()) {
          std::list<resource::EntryPtr> entries;
          for (const auto& [time, e] : item->getTrackEntries(track)) entries.push_back(e);
          resource::DataList data;
          item->loadEntryData(track, entries, data);
          auto e = entries.begin();
          for (const auto& bytes : data) out[textOf(bytes)] = (*e++)->sequence;
        }
      }
      return out;
    };
    std::map<std::string, uint32_t> expected;
    for (size_t i = 0; i < sends.size(); ++i) {
      if (hold < 10 || sends[i].pushed != 6 || i <= heldAfter) expected[sends[i].payload] = sends[i].pushed;
    }
    EXPECT_EQ(contents(*b).size(), sends.size());
    EXPECT_EQ(contents(*a), expected);
    EXPECT_EQ(contents(*c), contents(*a)) << "the forwarded copy";
    if (hold < 10) {
      EXPECT_NE(contents(*d), contents(*a)) << "an unmarked copy takes all: the case does not try the mark";
    } else {
      EXPECT_TRUE(log.contains(shape == Shape::PartsHeldAfterSound ? "comes after its segment 6 was listed"
                                                                   : "which was listed without it"))
          << log.text();
    }
  }
}

// A track's newest segment is listed once the track goes on, or once it has filed nothing for
// the bound; a track pushed in whole segments has it listed once it has been quiet for as long
// as the segment and a second, unless another track is still to bring its part of it.
TEST_F(FilingTest, TheNewestSegmentIsListedOnceItsPusherMovedOnOrCannotAddToIt) {
  struct Fragment {
    uint16_t track;
    double at;
    double duration;
    uint32_t pushed;
    int64_t waitMs = 100;  // before it
  };
  struct Case {
    const char* name;
    std::vector<Fragment> filed;
    bool restart;                   // the storage restarts after filing
    std::vector<double> after;      // seconds after the last filing
    std::vector<std::vector<uint32_t>> listed;  // of track 1 then
  };
  const Case cases[] = {
      {"whole segments, input going on and then stopped", {{1, 1000, 2, 5}, {1, 1002, 2, 6}, {1, 1004, 2, 7}},
       false, {0, 2.9, 3.1}, {{5, 6}, {5, 6}, {5, 6, 7}}},
      {"whole segments, a short one (input lost): the one before sets the wait",
       {{1, 1000, 2, 5}, {1, 1002, 2, 6}, {1, 1004, 0.25, 7}}, false, {2.9, 3.1}, {{5, 6}, {5, 6, 7}}},
      {"picture and sound: the picture waits for its sound up to the bound",
       {{1, 1000, 2, 5}, {2, 1000, 2, 5}, {1, 1002, 2, 6}, {2, 1002, 2, 6}, {1, 1004, 2, 7}}, false,
       {3.1, 9.9, 10.1}, {{5, 6}, {5, 6}, {5, 6, 7}}},
      {"picture and sound: the sound listed as soon as the picture went past it",
       {{2, 1000, 2, 5}, {1, 1000, 2, 5}, {2, 1002, 2, 6}, {1, 1002, 2, 6}, {1, 1004, 2, 7}}, false, {0},
       {{5, 6}}},
      {"sound that stopped long before does not hold the picture",
       {{2, 990, 2, 1}, {1, 1000, 2, 5, 11000}, {1, 1002, 2, 6}, {1, 1004, 2, 7}}, false, {3.1}, {{5, 6, 7}}},
      {"whole 4 s segments: the picture waits for its sound the bound from its own first part",
       {{1, 1000, 4, 5}, {2, 1000, 4, 5}, {1, 1004, 4, 6, 4000}}, false, {6.1, 9.9, 10.1}, {{5}, {5}, {5, 6}}},
      {"sound that stored within the bound before the picture's segment began: waited for as long",
       {{2, 990, 2, 1}, {1, 1000, 2, 5, 5000}}, false, {3.1, 9.9, 10.1}, {{}, {}, {5}}},
      {"fragments: held until the track goes on or the bound",
       {{1, 1000, 1, 5}, {1, 1001, 1, 5}, {1, 1002, 1, 6}, {1, 1003, 1, 6}}, false, {0, 3.1, 9.9, 10.1},
       {{5, 5}, {5, 5}, {5, 5}, {5, 5, 6, 6}}},
      {"fragments: another track past the group does not end it",
       {{1, 1000, 1, 5}, {1, 1001, 1, 5}, {1, 1002, 1, 6}, {2, 1002, 1, 7}}, false, {0}, {{5, 5}}},
      {"after a restart: the newest segment waits for what the pusher sends again, up to the bound",
       {{1, 1000, 2, 5}, {1, 1002, 2, 6}, {1, 1004, 2, 7}}, true, {0, 9.9, 10.1}, {{5, 6}, {5, 6}, {5, 6, 7}}},
  };
  int index = 0;
  for (const uint64_t fileLimit : {1, 600})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", file_limit " + std::to_string(fileLimit));
    const std::string rid = "l" + std::to_string(index++);
    auto r = make(rid, nullptr, fileLimit);
    std::set<uint16_t> tracks;
    for (const auto& f : c.filed) tracks.insert(f.track);
    for (uint16_t track : tracks) ASSERT_TRUE(fileInit(*r, tsInit(rid, track, ticks(990))));
    for (const auto& f : c.filed) {
      storage.clock->advanceMillis(f.waitMs);
      ASSERT_NE(file(*r, fragment(rid, f.track, f.pushed, ticks(f.at), ticks(f.duration), "x")), 0u);
    }
    if (c.restart) {
      r = make(rid, nullptr, fileLimit);
      r->indexFromDataModel(storage.models->find("disk"));
    }
    double at = 0;
    for (size_t i = 0; i < c.after.size(); ++i) {
      storage.clock->advanceMillis(static_cast<int64_t>((c.after[i] - at) * 1000 + 0.5));
      at = c.after[i];
      EXPECT_EQ(listed(*r, 1), c.listed[i]) << c.after[i] << " s after";
    }
  }
}

}  // namespace
}  // namespace chunkvault
