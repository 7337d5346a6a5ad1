#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "chunkvault/src/resource/resource.h"
#include "chunkvault/tests/resource_test_support.h"

namespace chunkvault {

using namespace testsupport;
using resource::StorageResource;

namespace {

struct LookupTest : ::testing::Test {
  Storage storage;
  std::shared_ptr<StorageResource> r = std::make_shared<StorageResource>(
      storage.models, "cam", 3600, 1, 0, "mem", storage.clock);

  void media(uint16_t track, double at, double duration, uint32_t sequence, const std::string& payload = "x") {
    ASSERT_NE(file(*r, fragment("cam", track, sequence, ticks(at), ticks(duration), payload)), 0u);
  }
  static std::vector<uint64_t> times(const resource::EntryList& list) {
    std::vector<uint64_t> out;
    for (auto& e : list) out.push_back(e->syncTime);
    return out;
  }
  static std::vector<uint32_t> sequences(const resource::EntryList& list) {
    std::vector<uint32_t> out;
    for (auto& e : list) out.push_back(e->sequence);
    return out;
  }
};

TEST_F(LookupTest, LiveGroupsSkipTheGrowingGroupOfAnUpToDateTrack) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  fileInit(*r, tsInit("cam", 2, ticks(1000)));
  // A long file_limit keeps the sequences 1, 1, 2, 2, 3 in one item.
  r->update(3600, 600, 0, "mem", 30);
  media(1, 1000, 1, 1);
  media(1, 1001, 1, 1);
  media(1, 1002, 1, 2);
  media(1, 1003, 1, 2);
  media(1, 1004, 1, 3);
  media(2, 1004, 1, 3);
  auto found = r->getEntriesForTime(1, true, 1, 0, 0);
  ASSERT_TRUE(found.stream);
  EXPECT_EQ(sequences(found.entries), (std::vector<uint32_t>{2, 2}));

  // Another track already past the last group: a track pushed in fragments may still bring
  // more of it, so it is held back until the track itself goes on.
  media(2, 1005, 1, 4);
  found = r->getEntriesForTime(1, true, 1, 0, 0);
  EXPECT_EQ(sequences(found.entries), (std::vector<uint32_t>{2, 2}));
  media(1, 1005, 1, 4);
  found = r->getEntriesForTime(1, true, 1, 0, 0);
  EXPECT_EQ(sequences(found.entries), (std::vector<uint32_t>{3}));
}

// A new stream: fewer groups than the live window asks for are listed as they are, from
// the first one on, once the first group is whole (a newer one has begun).
TEST_F(LookupTest, LiveGroupsOfANewStreamAreListedOnceTheFirstIsWhole) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  r->update(3600, 600, 0, "mem", 30);
  struct Step {
    double at;
    uint32_t sequence;
    std::vector<uint32_t> listed;  // the live window of 4 groups afterwards
  };
  const Step steps[] = {
      {1000, 1, {}},
      {1002, 2, {1}},
      {1004, 3, {1, 2}},
      {1006, 4, {1, 2, 3}},
      {1008, 5, {1, 2, 3, 4}},
      {1010, 6, {2, 3, 4, 5}},
  };
  for (const Step& step : steps) {
    media(1, step.at, 2, step.sequence);
    auto found = r->getEntriesForTime(1, true, 4, 0, 0);
    EXPECT_TRUE(found.stream) << step.sequence;
    EXPECT_EQ(sequences(found.entries), step.listed) << "after group " << step.sequence;
  }
  EXPECT_EQ(r->liveStartTime(9, 0, 4), 0u);  // a track without entries
}

// Input stops: once the source has been quiet for longer than a segment and a second, the
// live window ends with the newest segment stored and a lookup of that segment by its time
// answers it with its bytes; when input returns the new segment is held back again and the
// window does not go back.
TEST_F(LookupTest, TheLiveWindowTakesTheNewestSegmentOnceInputHasStopped) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  r->update(3600, 600, 0, "mem", 30);
  for (uint32_t i = 0; i < 4; ++i) media(1, 1000 + 2 * i, 2, 1 + i, "segment" + std::to_string(1 + i));
  auto window = [&] { return sequences(r->getEntriesForTime(1, true, 2, 0, 0).entries); };
  EXPECT_EQ(window(), (std::vector<uint32_t>{2, 3}));
  storage.clock->advanceMillis(2900);
  EXPECT_EQ(window(), (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(r->getEntriesForTime(1, true, 1, ticks(1006), 0).entries.empty());

  storage.clock->advanceMillis(200);
  EXPECT_EQ(window(), (std::vector<uint32_t>{3, 4}));
  resource::DataList data;
  auto newest = r->getEntriesForTime(1, true, 1, ticks(1006), 0, &data);
  EXPECT_EQ(sequences(newest.entries), (std::vector<uint32_t>{4}));
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(textOf(data.front()), "segment4");

  storage.clock->advanceSeconds(10);
  media(1, 1018, 2, 5);
  EXPECT_EQ(window(), (std::vector<uint32_t>{3, 4}));
}

TEST_F(LookupTest, LiveDurationCountsBackFromTheNewestEntry) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  r->update(3600, 600, 0, "mem", 30);
  for (int i = 0; i < 5; ++i) media(1, 1000 + 2 * i, 2, 1 + i);
  EXPECT_EQ(r->liveStartTime(1, ticks(6), 0), ticks(1004));
  EXPECT_EQ(r->liveStartTime(1, 0, 0), ticks(1008));
  EXPECT_EQ(r->liveStartTime(1, ticks(100), 0), 0u);  // not that much stored
  EXPECT_EQ(r->liveStartTime(9, ticks(2), 0), 0u);    // a track without entries
  auto found = r->getEntriesForTime(1, false, 0, 0, ticks(6));
  EXPECT_EQ(times(found.entries), (std::vector<uint64_t>{ticks(1004), ticks(1006), ticks(1008)}));
  // Duration 0 without groups: the init stream alone.
  found = r->getEntriesForTime(1, false, 0, 0, 0);
  EXPECT_TRUE(found.stream);
  EXPECT_TRUE(found.entries.empty());
  // A time after the newest entry: the newest entry alone.
  found = r->getEntriesForTime(1, false, 0, ticks(2000), ticks(2));
  EXPECT_EQ(times(found.entries), (std::vector<uint64_t>{ticks(1008)}));
}

// Items are named by whole seconds, and an item may begin in the second in which the one
// before it filed its last entries (here 302: a new sequence after file_limit, with the
// sequence before still filed in that second). A range starts at the entry at or before its
// time, whichever item holds it, and goes on through the newer items.
TEST_F(LookupTest, RangesStartAtTheEntryAtOrBeforeTheTimeWhicheverItemHoldsIt) {
  fileInit(*r, tsInit("cam", 1, ticks(100)));
  media(1, 100, 2, 1);
  media(1, 102, 2, 1);
  media(1, 200.5, 2, 2);
  media(1, 300, 2, 3);
  media(1, 302, 0.5, 3);
  media(1, 302.5, 0.2, 3);
  media(1, 302.7, 0.3, 4);
  media(1, 400, 2, 5);
  ASSERT_EQ(r->itemCount(), 5u);
  ASSERT_EQ(r->newestItem()->startTime(), 400u);
  struct Case {
    const char* name;
    double time;
    double duration;
    uint32_t groups;  // whole sequence groups instead of a duration when not 0
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"spans two items", 100, 6, 0, {100, 102, 200.5}},
      {"inside an item", 101, 2, 0, {100}},
      {"before every item", 50, 2, 0, {}},
      {"in the second an item begins in, before its first entry", 200.2, 2, 0, {102}},
      {"held by the older of two items of one second", 302.5, 0.2, 0, {302.5}},
      {"from the older item of a second into the newer one", 302.5, 0.5, 0, {302.5, 302.7}},
      {"the newer item of a second", 302.7, 0.3, 0, {302.7}},
      {"the group of the older item of a second", 302.5, 0, 1, {300, 302, 302.5}},
      {"groups from the older item of a second on", 302.6, 0, 2, {300, 302, 302.5, 302.7}},
      {"the group of the entry before a time between items", 200.2, 0, 1, {100, 102}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> expected;
    for (double t : c.expected) expected.push_back(ticks(t));
    auto found = c.groups != 0 ? r->getEntriesForTime(1, true, c.groups, ticks(c.time), 0)
                               : r->getEntriesForTime(1, false, 0, ticks(c.time), ticks(c.duration));
    EXPECT_TRUE(found.stream) << c.name;
    EXPECT_EQ(times(found.entries), expected) << c.name;
  }
}

// Video and audio, one-second fragments, the audio 13.3 ms behind; a new item begins with
// the video at 402. The audio fragment of 401.0133 ends within 402, in the newer item's first
// second: a time in its last stretch finds it in the older item.
TEST_F(LookupTest, AFragmentThatEndsInTheNextItemsFirstSecondIsFoundInItsOwnItem) {
  fileInit(*r, tsInit("cam", 1, ticks(400)));
  fileInit(*r, tsInit("cam", 2, ticks(400)));
  for (uint32_t i = 0; i < 4; ++i) {
    media(1, 400 + i, 1, i + 1);
    media(2, 400.0133 + i, 1, i + 1);
  }
  ASSERT_EQ(r->itemCount(), 2u);
  struct Case {
    const char* name;
    double time;
    double duration;  // 0: one sequence group
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"duration from the older item's last fragment", 402.0132, 1, {401.0133}},
      {"duration on into the newer item", 402.0132, 1.5, {401.0133, 402.0133}},
      {"the group that holds the time", 402.0132, 0, {401.0133}},
      {"the fragment's own start", 401.0133, 1, {401.0133}},
      {"the newer item's first fragment", 402.0133, 1, {402.0133}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> expected;
    for (double t : c.expected) expected.push_back(ticks(t));
    auto found = c.duration == 0 ? r->getEntriesForTime(2, true, 1, ticks(c.time), 0)
                                 : r->getEntriesForTime(2, false, 0, ticks(c.time), ticks(c.duration));
    EXPECT_TRUE(found.stream) << c.name;
    EXPECT_EQ(times(found.entries), expected) << c.name;
  }
}

// Video and audio in one-second fragments, the audio 30 ms ahead of the video's whole
// seconds, pushed video first: an item begun by a video fragment (the resource's first, a
// file_limit roll, the first fragment after a restart) also takes the audio fragment that
// begins 30 ms before the item's second. Every stored fragment answers its own time, in
// either model, live and after the items were indexed again from disk.
TEST_F(LookupTest, AFragmentFiledBeforeItsItemsSecondIsFoundByItsOwnTime) {
  const uint64_t base = ticks(1599999000);
  struct Run {
    const char* name;
    const char* model;
    bool restart;  // the second half is pushed to a resource indexed again from disk
  };
  const Run runs[] = {{"memory model", "mem", false}, {"file model", "disk", false},
                      {"file model, across a restart", "disk", true}};
  for (const Run& run : runs) {
    Storage fresh;
    auto make = [&] { return std::make_shared<StorageResource>(fresh.models, "cam", 3600, 3, 0, run.model, fresh.clock); };
    auto rs = make();
    auto push = [&](StorageResource& into, int32_t session, uint32_t from, uint32_t to) {
      for (uint32_t k = from; k < to; ++k) {
        ASSERT_NE(file(into, fragment("cam", 1, k + 1, base + k * 10000, 10000, "v", session)), 0u);
        ASSERT_NE(file(into, fragment("cam", 2, k + 1, base + k * 10000 - 300, 10000, "a", session)), 0u);
      }
    };
    // The inits name the first item with the video's second.
    ASSERT_TRUE(fileInit(*rs, tsInit("cam", 1, base)));
    ASSERT_TRUE(fileInit(*rs, tsInit("cam", 2, base)));
    push(*rs, 1, 0, 6);
    if (run.restart) {
      rs = make();
      rs->indexFromDataModel(fresh.models->findExact("disk"));
    }
    push(*rs, 2, 6, 10);
    // Items of the video's seconds 0, 4 (file_limit) and 6 (restart) or 8 (file_limit).
    std::vector<uint64_t> items;
    for (const auto& item : rs->items()) items.push_back(item->startTime() - base / 10000);
    EXPECT_EQ(items, run.restart ? (std::vector<uint64_t>{0, 4, 6}) : (std::vector<uint64_t>{0, 4, 8})) << run.name;

    // The stored resource as it is, and as a restart finds it: never loaded, or loaded and
    // dropped again by the cleaner.
    std::vector<std::pair<std::string, std::shared_ptr<StorageResource>>> views{{"as filed", rs}};
    if (std::string(run.model) == "disk") {
      for (const bool usedBefore : {false, true}) {
        auto again = make();
        again->indexFromDataModel(fresh.models->findExact("disk"));
        if (usedBefore) {
          for (const auto& item : again->items()) item->entryCount(1);
          for (const auto& item : again->items()) item->unloadIndex();
        }
        views.emplace_back(usedBefore ? "indexed from disk, used before" : "indexed from disk", again);
      }
    }
    struct Case {
      const char* name;
      uint16_t track;
      int64_t time;                    // 1/10000 s after the first video fragment
      uint32_t groups;                 // whole sequence groups; 0: half a second
      std::vector<int64_t> expected;   // the entries' times, as `time`
    };
    const Case cases[] = {
        {"the resource's first fragment, of the leading track", 2, -300, 0, {-300}},
        {"the resource's first fragment, by groups", 2, -300, 1, {-300}},
        {"within the resource's first fragment, before the item's second", 2, -100, 0, {-300}},
        {"before the resource's first fragment", 2, -301, 0, {}},
        {"the first video fragment", 1, 0, 0, {0}},
        {"the last fragment before a file_limit roll", 2, 29700, 0, {29700}},
        {"the leading fragment of the item a file_limit roll begins", 2, 39700, 0, {39700}},
        {"the same, by groups", 2, 39700, 1, {39700}},
        {"within it, before the item's second", 2, 39999, 0, {39700}},
        {"groups from it on", 2, 39700, 2, {39700, 49700}},
        {"the video fragment that begins that item", 1, 40000, 0, {40000}},
        {"the leading fragment of the item begun after a restart or roll", 2, 59700, 0, {59700}},
        {"the leading fragment of the item of a later roll", 2, 79700, 0, {79700}},
        {"the newest fragment", 2, 89700, 0, {89700}},
    };
    for (const auto& [view, resource] : views) {
      for (const Case& c : cases) {
        const uint64_t time = static_cast<uint64_t>(static_cast<int64_t>(base) + c.time);
        auto found = c.groups != 0 ? resource->getEntriesForTime(c.track, true, c.groups, time, 0)
                                   : resource->getEntriesForTime(c.track, false, 0, time, ticks(0.5));
        std::vector<int64_t> got;
        for (uint64_t t : times(found.entries)) got.push_back(static_cast<int64_t>(t) - static_cast<int64_t>(base));
        EXPECT_EQ(got, c.expected) << run.name << ", " << view << ": " << c.name;
      }
      // Every fragment stored answers its own time, by duration and by groups (but for the
      // newest group, still growing), on both tracks at once too.
      for (uint32_t k = 0; k < 10; ++k) {
        for (uint16_t track : {1, 2}) {
          const uint64_t time = base + k * 10000 - (track == 2 ? 300 : 0);
          for (const bool groups : {false, true}) {
            if (groups && k == 9) continue;
            auto found = groups ? resource->getEntriesForTime(track, true, 1, time, 0)
                                : resource->getEntriesForTime(track, false, 0, time, ticks(0.5));
            const std::string where = std::string(run.name) + ", " + view + ": track " + std::to_string(track) +
                                      " at " + std::to_string(k) + (groups ? " by groups" : "");
            ASSERT_EQ(found.entries.size(), 1u) << where;
            EXPECT_EQ(found.entries.front()->syncTime, time) << where;
            EXPECT_EQ(found.entries.front()->sequence, k + 1) << where;
          }
        }
        auto both = resource->getTracksEntriesForTime({1, 2}, false, 0, base + k * 10000 - 300, ticks(0.5));
        ASSERT_EQ(both[2].size(), 1u) << run.name << ", " << view << ": both tracks at " << k;
        EXPECT_EQ(both[2].front()->syncTime, base + k * 10000 - 300) << run.name << ", " << view;
      }
    }
  }
}

// A lookup reads the index of an unloaded item only when the item holds entries of the
// track it may answer with: a track filed only long ago, or never, or a time before the
// track's first entry, does not load every item it walks past. Twelve items of ten seconds
// on disk; track 1 in all of them, track 2 in the two oldest only, track 3 announced but
// never filed. Each case runs on the items as a restart finds them (never loaded) and on
// items that were loaded and dropped again by the cleaner.
TEST_F(LookupTest, OnlyTheItemsThatHoldTheTracksEntriesAreLoaded) {
  r = std::make_shared<StorageResource>(storage.models, "cam", 3600, 1, 0, "disk", storage.clock);
  for (uint16_t track : {1, 2, 3}) fileInit(*r, tsInit("cam", track, ticks(100)));
  for (uint32_t i = 0; i < 12; ++i) {
    const double start = 100 + 10 * i;
    media(1, start, 5, i + 1);
    if (i < 2) media(2, start + 0.5, 5, i + 1);
    media(1, start + 5, 5, i + 1);
    if (i < 2) media(2, start + 5.5, 5, i + 1);
  }
  ASSERT_EQ(r->itemCount(), 12u);

  struct Case {
    const char* name;
    uint16_t track;
    double time;
    double duration;  // 0: one sequence group
    std::vector<double> expected;
    // Start seconds of the items whose index is read after a restart, and when the items
    // were used before (they tell their tracks' first entries then without a read).
    std::set<uint64_t> loaded;
    std::set<uint64_t> loadedWhenUsedBefore;
  };
  const Case cases[] = {
      {"a track never filed", 3, 205, 5, {}, {}, {}},
      {"a track never filed, by groups", 3, 205, 0, {}, {}, {}},
      {"a track only the oldest items hold", 2, 205, 5, {115.5}, {110}, {110}},
      {"a track only the oldest items hold, by groups", 2, 205, 0, {110.5, 115.5}, {110}, {110}},
      {"before the track's first entry", 2, 100.2, 5, {}, {100}, {}},
      {"before the track's first entry, by groups", 2, 100.2, 0, {100.5, 105.5}, {100}, {100}},
      {"inside an item", 1, 157, 5, {155}, {150}, {150}},
      {"on into the next item", 1, 157, 8, {155, 160}, {150, 160}, {150, 160}},
  };
  auto restarted = [&] {
    auto again = std::make_shared<StorageResource>(storage.models, "cam", 3600, 1, 0, "disk", storage.clock);
    again->indexFromDataModel(storage.models->find("disk"));
    return again;
  };
  for (const bool usedBefore : {false, true}) {
    for (const auto& c : cases) {
      auto again = restarted();
      if (usedBefore) {
        for (const auto& item : again->items()) item->entryCount(1);
        for (const auto& item : again->items()) item->unloadIndex();
      }
      auto found = c.duration == 0 ? again->getEntriesForTime(c.track, true, 1, ticks(c.time), 0)
                                   : again->getEntriesForTime(c.track, false, 0, ticks(c.time), ticks(c.duration));
      const std::string name = std::string(c.name) + (usedBefore ? ", items used before" : ", after a restart");
      std::vector<uint64_t> expected;
      for (double t : c.expected) expected.push_back(ticks(t));
      EXPECT_EQ(times(found.entries), expected) << name;
      std::set<uint64_t> loaded;
      for (const auto& item : again->items()) {
        if (!item->isUnloaded()) loaded.insert(item->startTime());
      }
      EXPECT_EQ(loaded, usedBefore ? c.loadedWhenUsedBefore : c.loaded) << name;
    }
  }
}

TEST_F(LookupTest, DataIsReadBackForEveryEntry) {
  fileInit(*r, tsInit("cam", 1, ticks(100)));
  media(1, 100, 2, 1, "first");
  media(1, 102, 2, 1, "second");
  resource::DataList data;
  auto found = r->getEntriesForTime(1, false, 0, ticks(100), ticks(4), &data);
  ASSERT_EQ(found.entries.size(), 2u);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(textOf(data.front()), "first");
  EXPECT_EQ(textOf(data.back()), "second");
}

TEST_F(LookupTest, ReadersAndFilingRunSideBySide) {
  // Archive reads on a file model while the resource keeps filing into it: every answer's
  // bytes belong to its entries.
  r = std::make_shared<StorageResource>(storage.models, "cam", 3600, 20, 0, "disk", storage.clock);
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  auto payload = [](uint64_t syncTime) { return "payload-" + std::to_string(syncTime); };
  for (int i = 0; i < 20; ++i) media(1, 1000 + 2 * i, 2, 1 + i, payload(ticks(1000 + 2 * i)));
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done) {
        resource::DataList data;
        auto found = r->getEntriesForTime(1, false, 0, ticks(1000 + 2 * t), ticks(20), &data);
        if (found.entries.size() != data.size()) ++mismatches;
        auto bytes = data.begin();
        for (auto& e : found.entries) {
          if (bytes == data.end() || textOf(*bytes) != payload(e->syncTime)) ++mismatches;
          if (bytes != data.end()) ++bytes;
        }
      }
    });
  }
  for (int i = 20; i < 220; ++i) media(1, 1000 + 2 * i, 2, 1 + i, payload(ticks(1000 + 2 * i)));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(r->itemCount(), 10u);
}

TEST_F(LookupTest, TimeAnswersAreCompactJsonWithStringValues) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  fileInit(*r, tsInit("cam", 2, ticks(1000)));
  fileInit(*r, tsInit("cam", 3, ticks(1000)));
  r->update(3600, 600, 0, "mem", 30);
  media(1, 1000, 2, 1, "aaaa");
  media(2, 1000, 2, 1, "c");
  media(1, 1002, 2, 2, "bb");
  int checkpoints = 0;
  auto checkpoint = [&] { ++checkpoints; };

  EXPECT_EQ(resource::timeResponseForTrack(*r, 1, false, 0, ticks(1000), ticks(4), checkpoint),
            "{\"entry\":["
            "{\"offset\":\"0\",\"dataSize\":\"4\",\"syncTime\":\"10000000\",\"fragmentTime\":\"10000000\","
            "\"duration\":\"20000\",\"sequence\":\"1\",\"avgBitrate\":\"0\",\"peakBitrate\":\"0\","
            "\"track_id\":\"1\",\"initTime\":\"1000\"},"
            "{\"offset\":\"1\",\"dataSize\":\"2\",\"syncTime\":\"10020000\",\"fragmentTime\":\"10020000\","
            "\"duration\":\"20000\",\"sequence\":\"2\",\"avgBitrate\":\"0\",\"peakBitrate\":\"0\","
            "\"track_id\":\"1\",\"initTime\":\"1000\"}]}\n");

  EXPECT_EQ(resource::timeResponseForTracks(*r, {1, 2, 3}, false, 0, ticks(1000), ticks(2), checkpoint),
            "{\"tracks\":{"
            "\"1\":[{\"offset\":\"0\",\"dataSize\":\"4\",\"syncTime\":\"10000000\",\"fragmentTime\":\"10000000\","
            "\"duration\":\"20000\",\"sequence\":\"1\",\"avgBitrate\":\"0\",\"peakBitrate\":\"0\","
            "\"track_id\":\"1\",\"initTime\":\"1000\"}],"
            "\"2\":[{\"offset\":\"0\",\"dataSize\":\"1\",\"syncTime\":\"10000000\",\"fragmentTime\":\"10000000\","
            "\"duration\":\"20000\",\"sequence\":\"1\",\"avgBitrate\":\"0\",\"peakBitrate\":\"0\","
            "\"track_id\":\"2\",\"initTime\":\"1000\"}],"
            "\"3\":\"\"}}\n");

  // Nothing found: the empty answer.
  EXPECT_EQ(resource::timeResponseForTrack(*r, 1, false, 0, ticks(500), ticks(2), checkpoint), "");
  // A track without an init segment empties a several-track answer.
  EXPECT_EQ(resource::timeResponseForTracks(*r, {1, 4}, false, 0, ticks(1000), ticks(2), checkpoint), "");
  EXPECT_EQ(checkpoints, 4);
}

// What "/time" answers at the edges of what is stored, as the README says: by duration, a time
// past the newest fragment gives that fragment, a time before the oldest nothing, the live
// request for more than is stored nothing; by segments, a time past the newest gives it once
// it is whole (nothing while it may grow), and the live request for more than is stored gives
// what there is.
TEST_F(LookupTest, TimeAnswersAtTheEdgesOfWhatIsStored) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  r->update(3600, 600, 0, "mem", 30);
  for (uint32_t i = 0; i < 4; ++i) media(1, 1000.5 + 2 * i, 2, 1 + i);  // 1000.5 ... 1008.5
  struct Case {
    const char* name;
    bool groups;
    uint32_t count;
    double time;  // 0: live
    double duration;
    std::vector<uint32_t> growing;  // the sequences answered while the newest segment may grow
    std::vector<uint32_t> quiet;    // and once it is whole (input stopped)
  };
  const Case cases[] = {
      {"duration from a stored time", false, 0, 1003, 4, {2, 3}, {2, 3}},
      {"duration past the newest", false, 0, 2000, 4, {4}, {4}},
      {"duration before the oldest", false, 0, 999, 4, {}, {}},
      {"duration before the oldest, in its second", false, 0, 1000.2, 4, {}, {}},
      {"live duration", false, 0, 0, 4, {3, 4}, {3, 4}},
      {"live duration longer than stored", false, 0, 0, 100, {}, {}},
      {"segments from a stored time", true, 2, 1003, 0, {2, 3}, {2, 3}},
      {"segments past the newest", true, 1, 2000, 0, {}, {4}},
      {"segments before the oldest, in its second", true, 1, 1000.2, 0, {1}, {1}},
      {"segments before the oldest", true, 1, 999, 0, {}, {}},
      {"live segments", true, 2, 0, 0, {2, 3}, {3, 4}},
      {"live segments, more than stored", true, 9, 0, 0, {1, 2, 3}, {1, 2, 3, 4}},
  };
  auto answered = [&](const Case& c) {
    const std::string text = resource::timeResponseForTrack(*r, 1, c.groups, c.count, c.time == 0 ? 0 : ticks(c.time),
                                                            ticks(c.duration));
    std::vector<uint32_t> out;
    for (size_t at = text.find("\"sequence\":\""); at != std::string::npos;
         at = text.find("\"sequence\":\"", at + 1)) {
      out.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + 12))));
    }
    EXPECT_EQ(text.empty(), out.empty()) << text;  // nothing is the empty answer
    return out;
  };
  for (const Case& c : cases) EXPECT_EQ(answered(c), c.growing) << c.name << ", the newest segment may grow";
  storage.clock->advanceSeconds(4);
  for (const Case& c : cases) EXPECT_EQ(answered(c), c.quiet) << c.name << ", input stopped";
}

TEST_F(LookupTest, EachEntryNamesTheInitInForceAtItsTime) {
  // A source that restarts files new init segments: entries before the restart keep
  // naming the first init, the ones after it the second, in one answer.
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  media(1, 1000, 2, 1, "a");
  media(1, 1002, 2, 2, "b");
  fileInit(*r, tsInit("cam", 1, ticks(1010)));
  media(1, 1010, 2, 3, "c");
  media(1, 1012, 2, 4, "d");
  std::vector<std::string> inits;
  const std::string answer = resource::timeResponseForTrack(*r, 1, false, 0, ticks(1000), ticks(20), nullptr);
  for (size_t at = answer.find("\"initTime\":\""); at != std::string::npos;
       at = answer.find("\"initTime\":\"", at + 1))
    inits.push_back(answer.substr(at + 12, 4));
  EXPECT_EQ(inits, (std::vector<std::string>{"1000", "1000", "1010", "1010"})) << answer;
  // A live answer too: the window's older entries keep their own init.
  const std::string live = resource::timeResponseForTracks(*r, {1}, false, 0, 0, ticks(8), nullptr);
  EXPECT_NE(live.find("\"initTime\":\"1000\""), std::string::npos) << live;
  EXPECT_NE(live.find("\"initTime\":\"1010\""), std::string::npos) << live;
}

TEST_F(LookupTest, MediaInfoAnswer) {
  LogCapture log;
  EXPECT_EQ(r->getMediaInfo(0), "{\"create_time\":\"0\",\"resource_id\":\"cam\"}\n");
  EXPECT_TRUE(log.contains("No streams for time"));
  fileInit(*r, tsInit("cam", 2, ticks(1000)));
  fileInit(*r, tsInit("cam", 1, ticks(1001)));
  fileInit(*r, tsInit("cam", 1, ticks(2000)));
  const std::string ts = "{\"file\":{\"major_brand\":\"mpegts\"}}";
  EXPECT_EQ(r->getMediaInfo(ticks(1500)),
            "{\"create_time\":\"2000\",\"resource_id\":\"cam\",\"start_time\":\"1000\",\"streams\":["
            "{\"id\":\"1\",\"mediainfo\":" + ts + "},{\"id\":\"2\",\"mediainfo\":" + ts + "}]}\n");
  // Live asks the newest streams item; a time before them all falls back to the oldest.
  EXPECT_EQ(r->getMediaInfo(0),
            "{\"create_time\":\"2000\",\"resource_id\":\"cam\",\"start_time\":\"2000\",\"streams\":["
            "{\"id\":\"1\",\"mediainfo\":" + ts + "}]}\n");
  EXPECT_NE(r->getMediaInfo(ticks(10)).find("\"start_time\":\"1000\""), std::string::npos);
  EXPECT_TRUE(log.contains("Fallback to first avail item."));
}

// The lines of a log that start with the level letter of `level` ("[W]") and hold `text`.
size_t linesWith(const std::string& log, const std::string& level, const std::string& text) {
  size_t n = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

// Any client may name any track in "/time": a track the resource never had is a Warning
// once per resource and track, and the same lookup again only a Debug line, so requests
// cannot fill the log. The lookup still answers nothing.
TEST_F(LookupTest, ATrackTheResourceNeverHadIsWarnedOncePerResourceAndTrack) {
  fileInit(*r, tsInit("cam", 1, ticks(1000)));
  media(1, 1000, 1, 1);
  media(1, 1001, 1, 2);
  std::shared_ptr<StorageResource> other =
      std::make_shared<StorageResource>(storage.models, "cam2", 3600, 1, 0, "mem", storage.clock);
  fileInit(*other, tsInit("cam2", 1, ticks(1000)));
  ASSERT_NE(file(*other, fragment("cam2", 1, 1, ticks(1000), ticks(1), "x")), 0u);

  LogCapture log;
  for (int round = 0; round < 20; ++round) {
    for (uint16_t track : {7, 8}) {
      EXPECT_EQ(resource::timeResponseForTrack(*r, track, false, 0, 0, ticks(4)), "");  // live
      EXPECT_EQ(resource::timeResponseForTrack(*r, track, false, 0, ticks(1000), ticks(4)), "");
      EXPECT_EQ(resource::timeResponseForTracks(*r, {1, track}, false, 0, ticks(1000), ticks(4)), "");
    }
    EXPECT_EQ(resource::timeResponseForTrack(*other, 7, true, 2, 0, 0), "");
  }
  const std::string text = log.text();
  EXPECT_EQ(linesWith(text, "[W]", "resource: cam, track 7") + linesWith(text, "[W]", "= 7 with time"), 1u) << text;
  EXPECT_EQ(linesWith(text, "[W]", "resource: cam, track 8") + linesWith(text, "[W]", "= 8 with time"), 1u) << text;
  EXPECT_EQ(linesWith(text, "[W]", "resource: cam2, track 7"), 1u) << text;
  EXPECT_EQ(linesWith(text, "[W]", ""), 3u) << text;
  EXPECT_EQ(linesWith(text, "[E]", ""), 0u) << text;
  // What it holds is found as before.
  EXPECT_NE(resource::timeResponseForTrack(*r, 1, false, 0, ticks(1000), ticks(2)).find("\"syncTime\""),
            std::string::npos);
}

}  // namespace

}  // namespace chunkvault
