#include "chunkvault/src/resource/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "chunkvault/tests/push_test_support.h"
#include "chunkvault/tests/resource_test_support.h"
#include "transport/api/list_answer.h"

namespace chunkvault {

using namespace testsupport;
using resource::ResourceManager;

namespace {

config::StorageResourceConfig resourceConfig(const std::string& id, int32_t depth, int32_t fileLimit,
                                             int32_t live = 20, const std::string& model = "",
                                             int32_t sourceTimeout = 0) {
  config::StorageResourceConfig c;
  c.id = id;
  c.depth = depth;
  c.fileLimit = fileLimit;
  c.liveFragments = live;
  c.dataModel = model;
  c.sourceTimeout = sourceTimeout;
  return c;
}

struct ManagerTest : ::testing::Test {
  explicit ManagerTest(std::list<config::DataModelConfig> models = {}) : storage(std::move(models)) {}

  // Configures the one resource at the start (no reload) and gives it.
  resource::ResourcePtr configureOnly(const config::StorageResourceConfig& c, uint32_t indexOptimizeDelay = 0) {
    manager->configure({c}, indexOptimizeDelay, false);
    return manager->find(c.id);
  }

  // "cam" in the file model (items of 10 s) with track 1's init and a fragment of 4 s for
  // each payload, from 1004 s on; with `trackTwo`, track 2 alongside ("track-2-<n>").
  resource::ResourcePtr camOnDisk(const std::vector<std::string>& payloads, bool trackTwo = false) {
    auto r = configureOnly(resourceConfig("cam", 3600, 10, 0, "disk"));
    fileInit(*r, tsInit("cam", 1, ticks(1000)));
    if (trackTwo) fileInit(*r, tsInit("cam", 2, ticks(1000)));
    for (uint32_t s = 1; s <= payloads.size(); ++s) {
      file(*r, fragment("cam", 1, s, ticks(1000 + 4 * s), ticks(4), payloads[s - 1]));
      if (trackTwo) file(*r, fragment("cam", 2, s, ticks(1000 + 4 * s), ticks(4), "track-2-" + std::to_string(s)));
    }
    return r;
  }

  // A new process over the same directory: the manager is dropped, and a new one, over a
  // file model "disk" at the same root, rebuilds the resources from the directory tree alone.
  std::unique_ptr<ResourceManager> restart() {
    manager.reset();
    auto models = std::make_shared<storage::DataModelManager>(nullptr);
    models->configure({fileModel("disk", storage.root().string())});
    auto restarted = std::make_unique<ResourceManager>(models, nullptr, storage.clock, false);
    restarted->indexDataModels();
    return restarted;
  }

  Storage storage;
  std::unique_ptr<ResourceManager> manager =
      std::make_unique<ResourceManager>(storage.models, storage.statistics, storage.clock, false);
};

TEST_F(ManagerTest, ResourcesMadeOnDemandTakeTheDefaultSettings) {
  auto plain = manager->getOrCreate("a");
  EXPECT_EQ(plain->depth(), 3600u);
  EXPECT_EQ(plain->fileLimit(), 600u);
  EXPECT_EQ(plain->liveFragments(), 20);
  EXPECT_EQ(plain->configuredDataModelName(), "");
  EXPECT_EQ(plain->sourceTimeout(), 30);
  EXPECT_EQ(manager->getOrCreate("a"), plain);

  manager->configure({resourceConfig("default", 100, 10, 5, "disk", 7)}, 0, true);
  auto templated = manager->getOrCreate("b");
  EXPECT_EQ(templated->depth(), 100u);
  EXPECT_EQ(templated->fileLimit(), 10u);
  EXPECT_EQ(templated->liveFragments(), 5);
  EXPECT_EQ(templated->configuredDataModelName(), "disk");
  EXPECT_EQ(templated->sourceTimeout(), 30);
}

TEST_F(ManagerTest, ConfigureKeepsTheFirstRecordAtStartAndTheLastOnReload) {
  manager->configure({resourceConfig("a", 10, 5), resourceConfig("a", 20, 5)}, 0, false);
  EXPECT_EQ(manager->find("a")->depth(), 10u);
  LogCapture log;
  manager->configure({resourceConfig("a", 30, 5, 20, "", 9), resourceConfig("a", 40, 5)}, 0, true);
  EXPECT_EQ(manager->find("a")->depth(), 40u);
  EXPECT_EQ(log.count("Updating resource: a"), 2u);
  // A rid dropped from the list keeps its resource.
  manager->configure({}, 0, true);
  EXPECT_TRUE(manager->find("a"));
  EXPECT_FALSE(manager->find("zzz"));
  EXPECT_FALSE(manager->getEntriesForTime("zzz", 1, false, 0, 0, ticks(2)).stream);
}

TEST_F(ManagerTest, DepthPassDeletesItemsWhoseSuccessorIsOlderThanTheDepth) {
  auto r = configureOnly(resourceConfig("cam", 60, 1, 20, "disk"));
  const int64_t t = 1600000000;
  file(*r, fragment("cam", 0, 1, ticks(t), ticks(2), "a"));
  file(*r, fragment("cam", 0, 2, ticks(t + 10), ticks(2), "b"));
  file(*r, fragment("cam", 0, 3, ticks(t + 20), ticks(2), "c"));
  ASSERT_EQ(r->itemCount(), 3u);
  storage.clock->setSeconds(t + 70);  // T+10+60 is not before T+70
  manager->runCleanerCycleOnce();
  EXPECT_EQ(r->itemCount(), 3u);
  storage.clock->setSeconds(t + 75);
  manager->runCleanerCycleOnce();
  EXPECT_EQ(r->itemCount(), 2u);
  EXPECT_EQ(r->oldestItem(false)->startTime(), static_cast<uint64_t>(t + 10));
  EXPECT_FALSE(std::filesystem::exists(storage.root() / "cam" / "2020-09-13-12-26-40"));
  EXPECT_TRUE(std::filesystem::exists(storage.root() / "cam" / "2020-09-13-12-26-50"));
  // The newest item is never deleted by age.
  storage.clock->setSeconds(t + 100000);
  manager->runCleanerCycleOnce();
  EXPECT_EQ(r->itemCount(), 1u);
}

// A resource whose entry was left out keeps all it stores: made at the start, it takes the
// settings of a resource made on demand but no depth bound; running, it keeps its settings.
// What the data models hold of it is found at the start and no cleaner cycle deletes it, where
// the default's depth would have.
TEST_F(ManagerTest, AResourceWhoseEntryWasLeftOutKeepsAllItStores) {
  const int64_t t = 1600000000;
  {
    auto r = configureOnly(resourceConfig("cam", 100000, 1, 20, "disk"));
    for (uint32_t n = 0; n < 20; ++n) file(*r, fragment("cam", 0, n + 1, ticks(t + 10 * n), ticks(2), "x"));
    ASSERT_EQ(r->itemCount(), 20u);
  }
  struct Case {
    const char* name;
    std::list<config::StorageResourceConfig> records;
  };
  const Case cases[] = {
      {"no default", {}},
      {"a default with a short depth", {resourceConfig("default", 60, 5, 7, "disk")}},
      {"a blocked default", {resourceConfig("default", 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restarted = restart();
    LogCapture log;
    restarted->configure(c.records, 0, false, {"cam"});
    restarted->indexDataModels();
    auto r = restarted->find("cam");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->depth(), ResourceManager::kNoDepthBound);
    EXPECT_EQ(r->itemCount(), 20u);
    EXPECT_TRUE(log.contains("Resource cam has no usable entry: it keeps all it stores")) << log.text();
    storage.clock->setSeconds(t + 10 * 365 * 86400);
    restarted->runCleanerCycleOnce();
    EXPECT_EQ(r->itemCount(), 20u);
    storage.clock->setSeconds(t + 1000);
    manager = std::move(restarted);
  }
  // The other settings are those of a resource made on demand.
  auto restarted = restart();
  restarted->configure({resourceConfig("default", 60, 5, 7, "disk", 9)}, 0, false, {"cam", "new"});
  for (const char* rid : {"cam", "new"}) {
    auto r = restarted->find(rid);
    ASSERT_TRUE(r) << rid;
    EXPECT_EQ(r->fileLimit(), 5u);
    EXPECT_EQ(r->liveFragments(), 7);
    EXPECT_EQ(r->configuredDataModelName(), "disk");
    EXPECT_FALSE(r->blocked());
  }
  // A "default" left out: resources made on demand keep all they store too.
  restarted->configure({}, 0, false, {"default"});
  EXPECT_EQ(restarted->getOrCreate("later")->depth(), ResourceManager::kNoDepthBound);
  // Running, a resource whose entry is left out on a reload keeps its settings.
  restarted->configure({resourceConfig("cam", 120, 3)}, 0, true);
  LogCapture log;
  restarted->configure({}, 0, true, {"cam"});
  EXPECT_EQ(restarted->find("cam")->depth(), 120u);
  EXPECT_EQ(restarted->find("cam")->fileLimit(), 3u);
  EXPECT_FALSE(log.contains("has no usable entry")) << log.text();
  manager = std::move(restarted);
}

struct CapacityTest : ManagerTest {
  CapacityTest() : ManagerTest({memoryModel("small", 100)}) {}
};

TEST_F(CapacityTest, CapacityPassCleansTheDefaultModel) {
  // No data model named anywhere: everything goes to the default model "small".
  storage.clock->setSeconds(3200);  // keeps the depth pass out of the way
  auto a = manager->getOrCreate("a");
  auto b = manager->getOrCreate("b");
  const std::string payload(30, 'x');
  for (uint32_t s = 1; s <= 3; ++s) {
    file(*a, fragment("a", 0, s, ticks(1000 + 700 * s), ticks(2), payload));
    file(*b, fragment("b", 0, s, ticks(1000 + 700 * s), ticks(2), payload));
  }
  ASSERT_EQ(a->itemCount(), 3u);
  ASSERT_TRUE(storage.models->findExact("small")->isOverCapacity());  // 180 of 100 bytes
  LogCapture log;
  manager->runCleanerCycleOnce();
  EXPECT_FALSE(storage.models->findExact("small")->isOverCapacity());
  // 180 bytes: one item of each resource goes per attempt until 60 bytes are left.
  EXPECT_EQ(a->itemCount(), 1u);
  EXPECT_EQ(b->itemCount(), 1u);
  EXPECT_TRUE(log.contains("Data model small has capacity overflow!"));
  EXPECT_FALSE(log.contains("Could not remove any content"));

  // A resource's only item is never removed: the attempts give up with the Error and close
  // the single items. The next sequence then begins a new item, well within file_limit, and
  // the next cycle removes the closed one.
  std::string big(200, 'y');
  file(*a, fragment("a", 0, 9, ticks(9000), ticks(2), big));
  while (a->itemCount() > 1) a->removeOldestItem(true);
  while (b->itemCount() > 1) b->removeOldestItem(true);
  manager->runCleanerCycleOnce();
  EXPECT_TRUE(log.contains("Could not remove any content from data model small to make more space."));
  EXPECT_EQ(a->itemCount(), 1u);
  EXPECT_TRUE(log.contains("Closed the only item of a in data model small"));
  EXPECT_TRUE(log.contains("Closed the only item of b in data model small"));
  file(*a, fragment("a", 0, 9, ticks(9001), ticks(1), big.substr(0, 10)));  // the same sequence stays
  EXPECT_EQ(a->itemCount(), 1u);
  ASSERT_NE(file(*a, fragment("a", 0, 10, ticks(9002), ticks(2), "z")), 0u);
  EXPECT_EQ(a->itemCount(), 2u);
  manager->runCleanerCycleOnce();
  EXPECT_FALSE(storage.models->findExact("small")->isOverCapacity());
  ASSERT_EQ(a->itemCount(), 1u);
  EXPECT_EQ(a->oldestItem(false)->startTime(), 9002u);
  // Closing lasts until the new item: a is under its file_limit again.
  ASSERT_NE(file(*a, fragment("a", 0, 11, ticks(9004), ticks(2), "w")), 0u);
  EXPECT_EQ(a->itemCount(), 1u);
}

TEST_F(ManagerTest, IndexPassUnloadsIdleItemsIncludingOnesLoadedByLookups) {
  auto r = configureOnly(resourceConfig("cam", 100000, 1, 20, "disk"), 30);
  storage.clock->setSeconds(1030);
  fileInit(*r, tsInit("cam", 0, ticks(1000)));
  file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "a"));
  file(*r, fragment("cam", 0, 2, ticks(1010), ticks(2), "b"));
  file(*r, fragment("cam", 0, 3, ticks(1020), ticks(2), "c"));
  auto items = r->items();
  ASSERT_EQ(items.size(), 3u);

  storage.clock->advanceSeconds(31);
  manager->runCleanerCycleOnce();
  EXPECT_TRUE(items[0]->isUnloaded());
  EXPECT_TRUE(items[1]->isUnloaded());
  EXPECT_FALSE(items[2]->isUnloaded());  // the newest stays

  // A live lookup that walks back through the archive loads the old items again...
  EXPECT_EQ(r->liveStartTime(0, ticks(6), 0), ticks(1000));
  EXPECT_FALSE(items[0]->isUnloaded());
  // ...and they are unloaded again once idle.
  storage.clock->advanceSeconds(31);
  manager->runCleanerCycleOnce();
  EXPECT_TRUE(items[0]->isUnloaded());
  EXPECT_TRUE(items[1]->isUnloaded());
}

TEST_F(ManagerTest, IdleItemsOfAModelWithoutIndexStayInMemoryAndReadable) {
  manager->configure({resourceConfig("live", 100000, 1, 0, "mem"), resourceConfig("cam", 100000, 1, 0, "disk")}, 5,
                     false);
  storage.clock->setSeconds(1030);
  for (const char* rid : {"live", "cam"}) {
    auto r = manager->find(rid);
    fileInit(*r, tsInit(rid, 0, ticks(1000)));
    for (uint32_t i = 0; i < 3; ++i) {
      file(*r, fragment(rid, 0, i + 1, ticks(1000 + 10 * i), ticks(2), std::string(1, static_cast<char>('a' + i))));
    }
  }
  auto live = manager->find("live");
  const std::string before = resource::timeResponseForTrack(*live, 0, false, 0, ticks(1000), ticks(30));
  ASSERT_NE(before.find(std::to_string(ticks(1020))), std::string::npos) << before;

  storage.clock->advanceSeconds(45);
  manager->runCleanerCycleOnce();
  // The disk items are unloaded (they come back from the index); the memory ones stay.
  EXPECT_TRUE(manager->find("cam")->items()[0]->isUnloaded());
  for (const auto& item : live->items()) EXPECT_FALSE(item->isUnloaded()) << item->startTime();
  EXPECT_EQ(resource::timeResponseForTrack(*live, 0, false, 0, ticks(1000), ticks(30)), before);
  resource::DataList data;
  auto found = live->getEntriesForTime(0, false, 0, ticks(1000), ticks(6), &data);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(textOf(data.front()) + textOf(*std::next(data.begin())) + textOf(data.back()), "abc");
}

TEST_F(ManagerTest, CollectingStatisticsNeitherLoadsAnItemNorCountsAsItsUse) {
  auto r = configureOnly(resourceConfig("cam", 100000, 600, 0, "disk"), 30);
  storage.clock->setSeconds(1000);
  fileInit(*r, tsInit("cam", 0, ticks(1000)));
  file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "abc"));
  auto item = r->newestItem();
  const int64_t used = item->getLastUse();
  // Collected while loaded: the last use stays, so the idle item is unloaded on time.
  storage.clock->advanceSeconds(20);
  storage.statistics->collect("resources");
  EXPECT_EQ(item->getLastUse(), used);
  storage.clock->advanceSeconds(11);
  manager->runCleanerCycleOnce();
  ASSERT_TRUE(item->isUnloaded());

  // Many collection and cleaner cycles later the item was never read back, and every
  // collection still described its last entry.
  LogCapture log;
  for (int cycle = 0; cycle < 30; ++cycle) {
    auto tree = storage.statistics->collect("resources");
    const auto& track = tree.begin()->second.get_child("last_item_tracks").begin()->second;
    EXPECT_EQ(track.get<std::string>("entries_count"), "1");
    EXPECT_EQ(track.get<std::string>("last_entry.data_size"), "3");
    storage.clock->advanceSeconds(10);
    manager->runCleanerCycleOnce();
    ASSERT_TRUE(item->isUnloaded()) << cycle;
  }
  EXPECT_FALSE(log.contains("Lazy reloading item")) << log.text();
}

TEST_F(ManagerTest, ListShowsAResourceWhileItHoldsItemsAndIsNotBlocked) {
  manager->configure({resourceConfig("default", 10, 5), resourceConfig("cam", 60, 1, 20, "mem"),
                      resourceConfig("off", 0, 1, 20, "mem")},
                     0, false);
  auto listed = [&] { return api::readListAnswer(manager->listAnswer()).value.value_or(std::vector<std::string>{}); };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(listed(), Ids{});  // configured, nothing filed yet
  auto cam = manager->find("cam");
  file(*cam, fragment("cam", 1, 1, ticks(1000), ticks(2), "abc"));
  file(*manager->find("off"), fragment("off", 1, 1, ticks(1000), ticks(2), "abc"));  // blocked: not filed
  file(*manager->getOrCreate("auto"), fragment("auto", 1, 1, ticks(1000), ticks(2), "abc"));
  EXPECT_EQ(listed(), (Ids{"auto", "cam"}));

  // Blocked by a reload, and back.
  manager->configure({resourceConfig("cam", 0, 1, 20, "mem")}, 0, true);
  EXPECT_EQ(listed(), Ids{"auto"});
  manager->configure({resourceConfig("cam", 60, 1, 20, "mem")}, 0, true);
  EXPECT_EQ(listed(), (Ids{"auto", "cam"}));

  // Its last item removed.
  while (cam->removeOldestItem(false)) {
  }
  EXPECT_EQ(listed(), Ids{"auto"});
}

TEST_F(ManagerTest, StatisticsDescribeEachResource) {
  manager->configure({resourceConfig("default", 10, 5), resourceConfig("cam", 60, 1, 20, "mem")}, 0, false);
  auto r = manager->find("cam");
  fileInit(*r, tsInit("cam", 1, ticks(86399)));
  file(*r, fragment("cam", 1, 1, ticks(86399), ticks(2), "abc"));
  auto tree = storage.statistics->collect("resources");
  ASSERT_EQ(tree.size(), 1u);  // "default" is not listed
  const auto& object = tree.begin()->second;
  EXPECT_EQ(object.get<std::string>("id"), "cam");
  EXPECT_EQ(object.get<std::string>("blocked"), "false");
  EXPECT_EQ(object.get<int64_t>("last_source_id"), 1);
  EXPECT_EQ(object.get<std::string>("first_item_start_format"), "1970/01/01 23:59:59");
  EXPECT_EQ(object.get<std::string>("last_item_data_model_id"), "mem");
  const auto& track = object.get_child("last_item_tracks").begin()->second;
  EXPECT_EQ(track.get<std::string>("entries_count"), "1");
  EXPECT_EQ(track.get<std::string>("last_entry.data_size"), "3");
  EXPECT_EQ(track.get<std::string>("mediainfo.file.major_brand"), "mpegts");
  EXPECT_EQ(ResourceManager::formatTime(0), "1970/01/01 00:00:00");
}

TEST_F(ManagerTest, ReleaseSourceFreesEveryResourceOfTheConnection) {
  auto a = manager->getOrCreate("a");
  auto b = manager->getOrCreate("b");
  EXPECT_TRUE(a->acceptSource(4));
  EXPECT_TRUE(b->acceptSource(5));
  manager->releaseSource(4);
  EXPECT_EQ(a->currentSource(), -1);
  EXPECT_EQ(b->currentSource(), 5);
}

TEST_F(ManagerTest, StoredContentIsFoundAgainAfterARestart) {
  std::vector<std::string> payloads;
  for (uint32_t s = 1; s <= 8; ++s) payloads.push_back("track-1-fragment-" + std::to_string(s));
  auto r = camOnDisk(payloads, true);
  ASSERT_GE(r->itemCount(), 2u);
  const std::string mediaInfo = r->getMediaInfo(0);
  const std::string timeAnswer = resource::timeResponseForTrack(*r, 1, false, 0, ticks(1004), ticks(32));

  // A new process: models and resources rebuilt from the directory tree alone.
  auto restarted = restart();
  auto again = restarted->find("cam");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->itemCount(), r->itemCount());
  EXPECT_TRUE(again->newestItem()->isUnloaded());
  EXPECT_EQ(again->getMediaInfo(0), mediaInfo);
  EXPECT_EQ(resource::timeResponseForTrack(*again, 1, false, 0, ticks(1004), ticks(32)), timeAnswer);

  resource::DataList data;
  auto found = again->getEntriesForTime(1, false, 0, ticks(1004), ticks(32), &data);
  ASSERT_EQ(found.entries.size(), payloads.size());
  std::vector<std::string> read;
  for (auto& bytes : data) read.push_back(textOf(bytes));
  EXPECT_EQ(read, payloads);
  EXPECT_EQ(found.stream->initData(), std::vector<uint8_t>{0x47});

  // A new ingest session continues the media sequence stored on disk.
  EXPECT_EQ(file(*again, fragment("cam", 1, 1, ticks(1100), ticks(4), "next", 99), 5), 9u);
}

// The storage API answers a time lookup on its I/O thread with index loads refused; a lookup
// that needs an index or init data from disk stops with IndexOnDisk before loading anything,
// and is answered again where loads are allowed, with the same bytes.
TEST_F(ManagerTest, LookupsRefusedIndexLoadsStopBeforeLoadingAndAnswerTheSameOnceLoaded) {
  std::vector<std::string> payloads;
  for (uint32_t s = 1; s <= 8; ++s) payloads.push_back("f" + std::to_string(s));
  auto r = camOnDisk(payloads);
  ASSERT_GE(r->itemCount(), 3u);
  const std::string early = resource::timeResponseForTrack(*r, 1, false, 0, ticks(1004), ticks(4));
  const std::string all = resource::timeResponseForTrack(*r, 1, false, 0, ticks(1004), ticks(32));
  const std::string live = resource::timeResponseForTrack(*r, 1, false, 0, 0, ticks(8));
  ASSERT_NE(early, "");

  auto restarted = restart();
  auto again = restarted->find("cam");
  ASSERT_TRUE(again);
  const int64_t onDisk = resource::ResourceItem::unloadedIndexes().load();
  auto refused = [&](uint64_t time, uint64_t duration) {
    resource::IndexLoadsRefused here;
    return resource::timeResponseForTrack(*again, 1, false, 0, time, duration);
  };
  // Right after the start even the init data is on disk.
  EXPECT_THROW(refused(ticks(1004), ticks(4)), resource::IndexOnDisk);
  EXPECT_EQ(resource::ResourceItem::unloadedIndexes().load(), onDisk);
  EXPECT_TRUE(again->newestItem()->isUnloaded());

  // The oldest window, loaded where loads are allowed, is then answered with loads refused,
  // while later items are still on disk.
  EXPECT_EQ(resource::timeResponseForTrack(*again, 1, false, 0, ticks(1004), ticks(4)), early);
  EXPECT_EQ(refused(ticks(1004), ticks(4)), early);
  EXPECT_TRUE(again->newestItem()->isUnloaded());
  EXPECT_THROW(refused(ticks(1004), ticks(32)), resource::IndexOnDisk);
  EXPECT_THROW(refused(0, ticks(8)), resource::IndexOnDisk);
  EXPECT_TRUE(again->newestItem()->isUnloaded());

  EXPECT_EQ(resource::timeResponseForTrack(*again, 1, false, 0, ticks(1004), ticks(32)), all);
  EXPECT_EQ(refused(ticks(1004), ticks(32)), all);
  EXPECT_EQ(refused(0, ticks(8)), live);
  // The refusal ends with its scope.
  again->newestItem()->unloadIndex();
  EXPECT_EQ(resource::timeResponseForTrack(*again, 1, false, 0, 0, ticks(8)), live);
}

// Runs `scenario` in a child process, with the cleaner's thread running over a file model
// "disk" that is over capacity once the file system is 1 % full and a resource "cam" of
// file_limit 600 stored in it; the scenario answers the child's exit code (0 when it passed).
void inChildOverCapacity(const std::function<int(ResourceManager&, resource::StorageResource&, Storage&)>& scenario) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::_Exit([&] {
      config::DataModelConfig disk = fileModel("disk", "");
      Storage storage;
      disk.path = storage.root().string();
      disk.limit = 1;
      if (!storage.models->configure({disk}) || !storage.models->findExact("disk")->isOverCapacity()) return 77;
      ResourceManager manager(storage.models, storage.statistics, storage.clock, true);
      manager.configure({resourceConfig("cam", 3600, 600, 20, "disk")}, 0, false);
      return scenario(manager, *manager.find("cam"), storage);
    }());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the file system is less than 1 % full";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// No file of this process grows past `bytes` any more: a write beyond fails as on a full disk.
bool limitFileSize(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A fragment write that fails for lack of space wakes the cleaner, which frees space in the
// model at once instead of at its next cycle 20 s later.
TEST(ManagerThread, AnAppendThatFailsForLackOfSpaceWakesTheCleaner) {
  inChildOverCapacity([](ResourceManager&, resource::StorageResource& r, Storage& storage) {
    const int64_t t = 1600000000;
    storage.clock->setSeconds(t + 800);
    file(r, fragment("cam", 0, 1, ticks(t), ticks(2), "a"));
    file(r, fragment("cam", 0, 2, ticks(t + 700), ticks(2), "b"));
    if (r.itemCount() != 2) return 2;
    if (!limitFileSize(16)) return 3;
    file(r, fragment("cam", 0, 3, ticks(t + 702), ticks(2), std::string(100, 'c')));
    return eventually([&] { return r.itemCount() == 1; }, std::chrono::seconds(5)) ? 0 : 1;
  });
}

// The resource's only item fills what its fragment file may hold. The failed append wakes
// the cleaner, which cannot remove the only item and closes it; the fragments after it go on
// being filed, into a new item, and the closed item can then go.
TEST(ManagerThread, AFullDiskWithASingleItemGoesOnFilingIntoANewItem) {
  inChildOverCapacity([](ResourceManager& manager, resource::StorageResource& r, Storage& storage) {
    const int64_t t = 1600000000;
    storage.clock->setSeconds(t);
    if (!limitFileSize(250)) return 3;
    const std::string payload(100, 'p');
    uint32_t sequence = 0;
    const auto next = [&] {
      ++sequence;
      // 0.1 s each, so that the tries stay far within file_limit.
      return file(r, fragment("cam", 0, sequence, ticks(t) + 1000 * sequence, 1000, payload)) != 0;
    };
    if (!next() || !next()) return 4;
    if (next()) return 5;  // 300 bytes do not fit
    if (!eventually(next, std::chrono::seconds(10))) return 1;
    if (r.itemCount() != 2) return 6;
    const uint64_t open = r.newestItem()->startTime();
    if (!next()) return 7;
    manager.runCleanerCycleOnce();
    return r.itemCount() == 1 && r.oldestItem(false)->startTime() == open ? 0 : 8;
  });
}

TEST(ManagerThread, CleanerThreadStopsPromptlyWithTheManager) {
  Storage storage;
  auto manager = std::make_unique<ResourceManager>(storage.models, storage.statistics);
  EXPECT_TRUE(storage.statistics->has("resources"));
  manager.reset();
  EXPECT_FALSE(storage.statistics->has("resources"));
}

}  // namespace

}  // namespace chunkvault
