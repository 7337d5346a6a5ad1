#include "chunkvault/src/resource/resource.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "chunkvault/tests/resource_test_support.h"

namespace chunkvault {

using namespace testsupport;
using resource::StorageResource;

namespace {

struct ResourceTest : ::testing::Test {
  Storage storage;
  std::shared_ptr<StorageResource> make(uint64_t depth = 3600, uint64_t fileLimit = 600,
                                        int32_t live = 20, const std::string& model = "mem",
                                        const std::string& rid = "cam") {
    return std::make_shared<StorageResource>(storage.models, rid, depth, fileLimit, live, model,
                                             storage.clock);
  }
  static std::vector<uint64_t> itemTimes(const StorageResource& r) {
    std::vector<uint64_t> out;
    for (auto& item : r.items()) out.push_back(item->startTime());
    return out;
  }
};

TEST_F(ResourceTest, NewItemsBeginAtASequenceChangeAfterTheFileLimit) {
  struct Case {
    const char* name;
    double at;           // seconds
    uint32_t sequence;
    const char* suffix;  // data model named by the pushed name (configured name empty)
    size_t items;
  };
  // Each case starts from one item at 1000 s with sequence 1 on track 0, file_limit 600.
  const Case cases[] = {
      {"new sequence within the limit stays", 1600, 2, "", 1},
      {"new sequence past the limit begins an item", 1601, 2, "", 2},
      {"same sequence never splits", 9000, 1, "", 1},
      {"another data model begins an item at once", 1100, 2, "disk", 2},
  };
  for (const auto& c : cases) {
    auto r = make(3600, 600, 20, "");
    auto first = fragment("cam", 0, 1, ticks(1000), ticks(2), "x");
    first.nameSuffix = "mem";
    r->prepareEntry(first);
    auto next = fragment("cam", 0, c.sequence, ticks(c.at), ticks(2), "x");
    next.nameSuffix = *c.suffix ? c.suffix : "mem";
    r->prepareEntry(next);
    EXPECT_EQ(r->itemCount(), c.items) << c.name;
  }
}

TEST_F(ResourceTest, AfterARestartAnItemAtTheSameStartTimeIsReused) {
  auto writer = make(3600, 1, 20, "disk");
  file(*writer, fragment("cam", 0, 1, ticks(1000), ticks(2), "a"));
  auto restarted = make(3600, 1, 20, "disk");
  restarted->indexFromDataModel(storage.models->findExact("disk"));
  auto indexed = restarted->newestItem();
  // A new sequence after the restart begins an item at 1000 s, which already exists; its
  // pushed number goes on past the stored one and is kept.
  EXPECT_EQ(file(*restarted, fragment("cam", 0, 5, ticks(1000.5), ticks(2), "b", 7)), 5u);
  EXPECT_EQ(itemTimes(*restarted), (std::vector<uint64_t>{1000}));
  EXPECT_EQ(restarted->newestItem(), indexed);
  EXPECT_EQ(indexed->getEntries()[0].size(), 2u);
}

TEST_F(ResourceTest, MediaSequenceContinuesAcrossSessions) {
  LogCapture log;
  auto r = make();
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "a", 100)), 1u);
  EXPECT_TRUE(log.contains("New session for res: cam track: 0 without stored entries: media sequence from 1"));
  EXPECT_EQ(file(*r, fragment("cam", 0, 2, ticks(1002), ticks(2), "b", 100)), 2u);
  for (uint32_t s = 3; s <= 57; ++s) file(*r, fragment("cam", 0, s, ticks(1000 + 2 * s), ticks(2), "c", 100));
  // The ingest restarts and numbers from 1 again.
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1200), ticks(2), "d", 200)), 58u);
  EXPECT_TRUE(log.contains("Session changed. Advance media sequence to:57 from last: 57 and received: 1"));
  EXPECT_EQ(file(*r, fragment("cam", 0, 2, ticks(1202), ticks(2), "e", 200)), 59u);
  // A new resource and a restarted source are ordinary: both lines are at Info.
  const std::string text = log.text();
  for (const char* line : {"New session for res: cam", "Session changed. Advance media sequence"}) {
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(text.compare(text.rfind('\n', at) + 1, 3, "[I]"), 0) << text;
  }
  // Another connection after a release also recomputes it.
  r->releaseSource(1);
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1204), ticks(2), "f", 200), 2), 60u);
}

// At a new session (or in a new resource) a pushed number past the track's last stored one
// is kept, so storages fed by ingests that number from the source's time line number
// alike; one that is not numbers on from the last stored one. Within a session the numbers
// follow the pushed ones.
TEST_F(ResourceTest, ANewSessionKeepsAPushedNumberPastTheStoredOnes) {
  struct Push {
    uint32_t sequence;
    int32_t session;
    uint32_t stored;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  } cases[] = {
      {"a new resource keeps the pushed number",
       {{898765432, 5, 898765432}, {898765433, 5, 898765433}, {898765436, 5, 898765436}}},
      {"a packager numbering a new resource from 1", {{1, 5, 1}, {2, 5, 2}, {3, 5, 3}}},
      {"a new session ahead keeps its numbers",
       {{898765432, 5, 898765432}, {898765433, 5, 898765433}, {898765440, 6, 898765440}, {898765441, 6, 898765441}}},
      {"a new session that went back numbers on",
       {{898765432, 5, 898765432}, {898765433, 5, 898765433}, {898765400, 6, 898765434}, {898765401, 6, 898765435}}},
      {"a new session at the last number numbers on", {{70, 5, 70}, {71, 5, 71}, {71, 6, 72}, {75, 6, 76}}},
      {"a packager restarted at 1 numbers on", {{1, 5, 1}, {2, 5, 2}, {1, 6, 3}, {2, 6, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make();
    double at = 1000;
    for (const auto& p : c.pushes) {
      EXPECT_EQ(file(*r, fragment("cam", 0, p.sequence, ticks(at), ticks(2), "x", p.session)), p.stored);
      at += 2;
    }
    // The entries keep the numbers answered.
    const auto entries = r->newestItem()->getTrackEntries(0);
    ASSERT_EQ(entries.size(), c.pushes.size());
    size_t i = 0;
    for (const auto& [time, entry] : entries) EXPECT_EQ(entry->sequence, c.pushes[i++].stored);
  }
}

TEST_F(ResourceTest, OneSourceAtATimeWithATimeOut) {
  LogCapture log;
  auto r = make();
  EXPECT_TRUE(r->acceptSource(1));
  EXPECT_FALSE(r->acceptSource(2));
  storage.clock->advanceSeconds(30);
  EXPECT_FALSE(r->acceptSource(2));
  storage.clock->advanceMillis(999);
  EXPECT_FALSE(r->acceptSource(2));  // 30.999 s count as 30 whole seconds
  storage.clock->advanceMillis(1);
  EXPECT_TRUE(r->acceptSource(2));
  EXPECT_TRUE(log.contains("Source 1 timed out for resource cam, replacing with 2"));
  EXPECT_EQ(r->currentSource(), 2);
  r->releaseSource(1);  // not the current one
  EXPECT_EQ(r->currentSource(), 2);
  r->releaseSource(2);
  EXPECT_TRUE(r->acceptSource(3));
}

TEST_F(ResourceTest, InitSegmentsWithinThreeSecondsShareAStreamsItem) {
  auto r = make();
  for (double t : {100.0, 102.0, 103.0}) EXPECT_TRUE(fileInit(*r, tsInit("cam", 1, ticks(t))));
  EXPECT_EQ(r->streamsItemCount(), 1u);
  EXPECT_TRUE(fileInit(*r, tsInit("cam", 1, ticks(104))));
  EXPECT_EQ(r->streamsItemCount(), 2u);
  EXPECT_EQ(r->newestStreamsItem()->startTime(), 104u);
  auto stream = r->newestStreamsItem()->getStream(1);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->initData(), std::vector<uint8_t>{0x47});
}

TEST_F(ResourceTest, StaleStreamsItemsAreDroppedBehindTheOldestItem) {
  struct Case {
    double oldestItem;
    std::vector<uint64_t> remaining;
  };
  for (const Case& c : {Case{250, {200, 300}}, Case{199, {100, 200, 300}}, Case{300, {300}}}) {
    auto r = make(3600, 1);
    for (double t : {100.0, 200.0, 300.0}) fileInit(*r, tsInit("cam", 1, ticks(t)));
    file(*r, fragment("cam", 1, 1, ticks(c.oldestItem), ticks(2), "x"));
    // The first fragment joins the item made for the first init segment; drop that one.
    while (r->itemCount() > 1) r->removeOldestItem(true);
    r->dropStaleStreamsItems();
    std::vector<uint64_t> times;
    for (double t : {100.0, 200.0, 300.0}) {
      auto si = r->findStreamsItem(ticks(t));
      if (si && si->startTime() == static_cast<uint64_t>(t)) times.push_back(si->startTime());
    }
    EXPECT_EQ(times, c.remaining) << c.oldestItem;
  }
}

TEST_F(ResourceTest, FailedAppendIsNotFiledNorNumbered) {
  std::ofstream(storage.root() / "broken") << "x";
  auto r = make(3600, 600, 20, "disk", "broken");
  EXPECT_EQ(file(*r, fragment("broken", 0, 1, ticks(1000), ticks(2), "data")), 0u);
  EXPECT_TRUE(r->newestItem()->getEntries().empty());
}

TEST_F(ResourceTest, BlockedResourceFilesNothing) {
  LogCapture log;
  auto r = make(3600, 0);
  EXPECT_TRUE(r->blocked());
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "data")), 0u);
  EXPECT_EQ(r->itemCount(), 0u);
  EXPECT_TRUE(log.contains("Skipped entry for cam because resource is blocked."));
  r->update(3600, 600, 20, "mem", 30);
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "data")), 1u);
}

TEST_F(ResourceTest, RemovalAndIdleItemCollection) {
  // Items of the memory model are never candidates: their entries can't be loaded back.
  auto inMemory = make(3600, 1, 20, "mem", "live");
  file(*inMemory, fragment("live", 0, 1, ticks(1000), ticks(2), "a"));
  std::multimap<int64_t, resource::ItemPtr> none;
  inMemory->collectItems(none);
  EXPECT_TRUE(none.empty());

  auto r = make(3600, 1, 20, "disk");
  file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "a"));
  std::multimap<int64_t, resource::ItemPtr> idle;
  r->collectItems(idle);
  EXPECT_EQ(idle.size(), 1u);  // a resource's only item is a candidate
  EXPECT_FALSE(r->removeOldestItem(true));

  file(*r, fragment("cam", 0, 2, ticks(1010), ticks(2), "b"));
  idle.clear();
  r->collectItems(idle);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle.begin()->second->startTime(), 1000u);

  EXPECT_TRUE(r->removeOldestItem(true));
  EXPECT_TRUE(r->removeOldestItem(false));
  EXPECT_EQ(r->itemCount(), 0u);
}

TEST_F(ResourceTest, LiveListsKeepTheNewestPayloads) {
  auto r = make(3600, 600, 2);
  std::vector<std::weak_ptr<std::vector<uint8_t>>> payloads;
  for (uint32_t s = 1; s <= 3; ++s) {
    auto f = fragment("cam", 0, s, ticks(1000 + 2 * s), ticks(2), "p" + std::to_string(s));
    payloads.push_back(f.data);
    file(*r, f);
  }
  EXPECT_TRUE(payloads[0].expired());
  EXPECT_FALSE(payloads[1].expired());
  EXPECT_FALSE(payloads[2].expired());
}

TEST_F(ResourceTest, StartUpIndexingKeepsTheFirstModelsItemAtEqualTimes) {
  auto writer = make(3600, 600, 20, "disk");
  fileInit(*writer, tsInit("cam", 1, ticks(1000)));
  file(*writer, fragment("cam", 1, 1, ticks(1000), ticks(2), "data"));
  auto reader = make();
  reader->indexFromDataModel(storage.models->findExact("disk"));
  ASSERT_EQ(reader->itemCount(), 1u);
  EXPECT_EQ(reader->newestItem()->getDataModelName(), "disk");
  EXPECT_EQ(reader->newestStreamsTime(), 1000u);
  EXPECT_TRUE(reader->newestItem()->isUnloaded());
  EXPECT_EQ(reader->newestItem()->getEntries()[1].size(), 1u);
}

}  // namespace

}  // namespace chunkvault
