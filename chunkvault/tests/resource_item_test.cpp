/*
 * Exercises one stored item: filing entries per track, collecting them by sequence or by duration,
 * and unloading and reloading its index. An entry is filed together with its bytes, which go to
 * the data model named when the item was made; reads later use bytes still in memory or fetch them
 * from that model. The fixture gives each test its own storage and a clock it can move, so
 * last-use times are exact. Tests on the "disk" model can make a second item over the same files
 * to act as a reopened one.
 */
#include "chunkvault/src/resource/resource_item.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "chunkvault/tests/resource_test_support.h"

namespace chunkvault {

using namespace testsupport;
using resource::EntryList;
using resource::ResourceItem;

namespace {

struct ItemTest : ::testing::Test {
  Storage storage;

  // With unloaded set, the item starts without its index in memory and reads it from storage when
  // it is first needed.
  std::shared_ptr<ResourceItem> makeItem(const std::string& model, bool unloaded = false,
                                         const std::string& rid = "cam") {
    return std::make_shared<ResourceItem>(1000, storage.models, model, rid, unloaded, storage.clock);
  }
  // Files one entry of the given sequence; times in seconds.
  resource::EntryPtr add(ResourceItem& item, uint32_t track, double at, double duration,
                         uint32_t sequence, const std::string& payload = "payload") {
    // The fragment ends with this call, so the helper itself keeps no payload alive. A test that
    // needs the bytes held in memory makes and keeps its own fragment.
    auto f = std::make_shared<::resource::Fragment>(
        fragment("cam", static_cast<uint16_t>(track), sequence, ticks(at), ticks(duration), payload));
    auto entry = std::make_shared<resource::ResourceEntry>(f);
    entry->sequence = sequence;
    EXPECT_TRUE(item.addEntry(track, f->data, entry));
    return entry;
  }
  static std::vector<uint32_t> sequences(const EntryList& list) {
    std::vector<uint32_t> out;
    for (auto& e : list) out.push_back(e->sequence);
    return out;
  }
};

TEST_F(ItemTest, CollectBySequenceTakesWholeRunsAndHoldsBackTheGrowingOne) {
  struct Case {
    const char* name;
    bool newest;
    uint32_t count;
    double time;
    std::vector<uint32_t> expected;
    uint32_t runs;
  };
  // Time 1045 falls in the second entry of sequence 6, yet the result goes back to the first at
  // 1030, because runs are taken whole. Run 7 may still grow in the newest item, so it is held
  // back there and one run is returned although two were asked for. In an older item it is
  // complete and is included.
  const Case cases[] = {
      {"newest item, inside second 6", true, 2, 1045, {6, 6}, 1},
      {"older item, inside second 6", false, 2, 1045, {6, 6, 7}, 2},
      {"count 1 stops after one run", false, 1, 1045, {6, 6}, 1},
      {"time before the entries starts at the first", false, 1, 900, {5, 5}, 1},
      {"time 0 and count 0 walks to the end", false, 0, 0, {5, 5, 6, 6, 7}, 3},
  };
  auto item = makeItem("mem");
  add(*item, 1, 1010, 10, 5);
  add(*item, 1, 1020, 10, 5);
  add(*item, 1, 1030, 10, 6);
  add(*item, 1, 1040, 10, 6);
  add(*item, 1, 1050, 10, 7);
  // An entry on another track, which must not show up in the results for track 1.
  add(*item, 2, 1050, 10, 7);
  for (const auto& c : cases) {
    EntryList out;
    uint32_t runs = item->collectBySequence(1, c.count, c.time == 0 ? 0 : ticks(c.time), c.newest, out);
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(sequences(out), c.expected) << c.name;
  }
}

TEST_F(ItemTest, CollectByDurationSumsUntilTheWantedDuration) {
  auto item = makeItem("mem");
  add(*item, 1, 1000, 2, 1);
  add(*item, 1, 1002, 2, 2);
  add(*item, 1, 1004, 2, 3);
  EntryList out;
  // The first two entries give 2 + 2 = 4 seconds, which meets the wanted duration, so the third is
  // not taken.
  EXPECT_FLOAT_EQ(item->collectByDuration(1, ticks(1000), ticks(4), out), 4.0f);
  EXPECT_EQ(sequences(out), (std::vector<uint32_t>{1, 2}));

  out.clear();
  // 1003 lies inside the entry that starts at 1002. A wanted duration of 0 still returns that one
  // entry.
  EXPECT_FLOAT_EQ(item->collectByDuration(1, ticks(1003), 0, out), 2.0f);
  EXPECT_EQ(sequences(out), (std::vector<uint32_t>{2}));

  out.clear();
  LogCapture log;
  // A time before the first entry finds nothing here and is logged, whereas collectBySequence
  // starts at the first entry in that case.
  EXPECT_EQ(item->collectByDuration(1, ticks(999), ticks(4), out), 0.0f);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains("was not found in entries"));
}

TEST_F(ItemTest, IdleIndexIsUnloadedAndRebuiltFromTheFileModel) {
  LogCapture log;
  auto item = makeItem("disk");
  add(*item, 1, 1000, 2, 1, "aaaa");
  add(*item, 1, 1002, 2, 2, "bbbbbb");
  add(*item, 2, 1000, 4, 1, "cc");
  EXPECT_EQ(item->getLastUse(), storage.clock->nowSeconds());

  item->unloadIndex();
  // Unloading resets the last use to 0, but the delays of both tracks can still be read without
  // the index.
  EXPECT_EQ(item->getLastUse(), 0);
  EXPECT_EQ(item->getDelays().size(), 2u);
  // A second unload changes nothing and only logs that the index is not loaded.
  item->unloadIndex();
  EXPECT_EQ(log.count("Item index not loaded 1000 for cam"), 1u);

  // Moving the clock makes the new last-use time differ from the one set when the entries were
  // filed.
  storage.clock->advanceSeconds(50);
  auto entries = item->getEntries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[1].size(), 2u);
  EXPECT_EQ(entries[1].rbegin()->second->sequence, 2u);
  EXPECT_EQ(entries[1].rbegin()->second->dataSize, 6u);
  // A load counts as a use, so the cleaner can unload the item again later.
  EXPECT_EQ(item->getLastUse(), storage.clock->nowSeconds());
  // The index is in memory by now, so this call must not log another reload.
  item->getEntries();
  EXPECT_EQ(log.count("Lazy reloading item 1000 for cam"), 1u);

  // Bytes come back from the data file.
  EntryList list{entries[1].begin()->second, entries[1].rbegin()->second};
  resource::DataList data;
  item->loadEntryData(1, list, data);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(textOf(data.front()), "aaaa");
  EXPECT_EQ(textOf(data.back()), "bbbbbb");
}

// The count of items whose index is on disk only follows every way in and out: made
// unloaded, unloaded, loaded again by a lookup, destroyed while unloaded.
TEST_F(ItemTest, UnloadedIndexesAreCounted) {
  // The counter is shared by all items in the process, so the steps below compare against its
  // starting value.
  const int64_t before = ResourceItem::unloadedIndexes().load();
  auto item = makeItem("disk");
  add(*item, 1, 1000, 2, 1, "aaaa");
  EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before);
  item->unloadIndex();
  EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before + 1);
  item->unloadIndex();  // already unloaded: counted once
  EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before + 1);
  item->getEntries();
  EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before);
  {
    auto reopened = makeItem("disk", /*unloaded=*/true);
    EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before + 1);
  }
  EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before);
  item->unloadIndex();
  // An item destroyed while unloaded has to take itself off the counter, or the count would stay
  // one too high.
  item.reset();
  EXPECT_EQ(ResourceItem::unloadedIndexes().load(), before);
}

TEST_F(ItemTest, FilingIntoAnUnloadedItemJoinsTheStoredEntries) {
  auto writer = makeItem("disk");
  add(*writer, 1, 1000, 2, 1);
  auto reopened = makeItem("disk", /*unloaded=*/true);
  // Filing must bring in the stored index first. If the item started from an empty one, the
  // writer's entry at 1000 would be missing from the result.
  add(*reopened, 1, 1002, 2, 2);
  EXPECT_EQ(reopened->getEntries()[1].size(), 2u);
}

TEST_F(ItemTest, HeldBytesAreServedWithoutTheDataModel) {
  auto item = makeItem("mem");
  auto f = std::make_shared<::resource::Fragment>(fragment("cam", 1, 1, ticks(1000), ticks(2), "live"));
  auto entry = std::make_shared<resource::ResourceEntry>(f);
  ASSERT_TRUE(item->addEntry(1, f->data, entry));
  resource::DataList data;
  item->loadEntryData(1, {entry}, data);
  ASSERT_EQ(data.size(), 1u);
  // The fragment is still alive here, so the entry's weak pointer leads to the same buffer.
  // Comparing addresses shows that the bytes were neither copied nor read back.
  EXPECT_EQ(data.front().bytes.get(), f->data.get());
}

TEST_F(ItemTest, RefusedBytesFileNoEntryAndNoIndexRecord) {
  // A regular file where the resource directory belongs makes every append fail.
  std::ofstream(storage.root() / "blocked") << "x";
  LogCapture log;
  auto item = makeItem("disk", false, "blocked");
  auto f = std::make_shared<::resource::Fragment>(fragment("blocked", 1, 1, ticks(1000), ticks(2), "data"));
  auto entry = std::make_shared<resource::ResourceEntry>(f);
  EXPECT_FALSE(item->addEntry(1, f->data, entry));
  EXPECT_TRUE(item->getEntries().empty());
  EXPECT_TRUE(log.contains("Could not add entry to :blocked/1000"));
  // The bytes are stored before the index record, so a refusal ends the call before the index is
  // tried. Otherwise the index could point at data that does not exist.
  EXPECT_FALSE(log.contains("Could not add entry index"));
}

TEST_F(ItemTest, AnItemNeverFallsBackToAnotherModel) {
  // Filed into "gone", which is not configured: the default model must not take it.
  auto item = makeItem("gone");
  auto f = std::make_shared<::resource::Fragment>(fragment("cam", 1, 1, ticks(1000), ticks(2), "data"));
  auto entry = std::make_shared<resource::ResourceEntry>(f);
  // Filing fails outright, and the missing directory below shows that nothing was written under
  // the storage root for this resource.
  EXPECT_FALSE(item->addEntry(1, f->data, entry));
  EXPECT_FALSE(std::filesystem::exists(storage.root() / "cam"));
}

}  // namespace

}  // namespace chunkvault
