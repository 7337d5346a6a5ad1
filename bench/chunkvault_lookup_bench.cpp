// "/time" lookups of chunkvault against archives of 10^3, 10^4 and 10^5 entries per track:
// the search alone next to the bare ordered-map search the lookups are built on, and the full
// answer next to that search plus a copy of the same answer text. The cost must follow the
// logarithm of the archive size, not the size. Besides, over 100 and 1000 items on disk whose
// indexes are not in memory: a request of a track that has no entries next to the same
// request of a filed track; the former walks the items before the time without reading
// their indexes.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/logger.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/storage/data_model_manager.h"

namespace chunkvault {

namespace {

constexpr uint64_t kEntryTicks = 20000;   // 2 s fragments
constexpr uint64_t kStart = 1600000000;  // seconds
constexpr int kItems = 10;               // the archive is spread over this many items

struct Archive {
  std::shared_ptr<storage::DataModelManager> models;
  std::shared_ptr<resource::StorageResource> resource;
  uint64_t entries = 0;
};

// One archive per size, built once: a memory model, one track, kItems items.
Archive& archive(uint64_t entries) {
  static std::map<uint64_t, Archive> archives;
  auto it = archives.find(entries);
  if (it != archives.end()) return it->second;
  Logger::setMainLogFile("/dev/null", 0);
  Archive a;
  a.entries = entries;
  a.models = std::make_shared<storage::DataModelManager>(nullptr);
  config::DataModelConfig memory;
  memory.id = "mem";
  memory.type = config::DataModelConfig::kMemory;
  a.models->configure({memory});
  const uint64_t itemSeconds = entries * (kEntryTicks / 10000) / kItems;
  a.resource = std::make_shared<resource::StorageResource>(a.models, "bench", 1u << 30,
                                                           itemSeconds, 0, "mem");
  ::resource::Fragment init;
  init.rid = "bench";
  init.trackId = 1;
  init.syncTime = kStart * 10000;
  init.data = std::make_shared<std::vector<uint8_t>>(1, 0x47);
  a.resource->acceptSource(1);
  a.resource->prepareEntry(init);
  a.resource->addStreamsItem(init);
  auto payload = std::make_shared<std::vector<uint8_t>>(16, 0);
  for (uint64_t i = 0; i < entries; ++i) {
    ::resource::Fragment f;
    f.rid = "bench";
    f.trackId = 1;
    f.sessionId = 1;
    f.sequenceNum = static_cast<uint32_t>(i + 1);
    f.syncTime = kStart * 10000 + i * kEntryTicks;
    f.fragmentTime = f.syncTime;
    f.duration = kEntryTicks;
    f.data = payload;
    a.resource->prepareEntry(f);
    a.resource->addEntry(f);
  }
  return archives.emplace(entries, std::move(a)).first->second;
}

// An archive time request: 6 s from a random point of the archive.
void BM_TimeLookup(benchmark::State& state) {
  Archive& a = archive(static_cast<uint64_t>(state.range(0)));
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> pick(0, a.entries - 4);
  for (auto _ : state) {
    uint64_t time = kStart * 10000 + pick(random) * kEntryTicks + 5000;
    std::string answer = resource::timeResponseForTrack(*a.resource, 1, false, 0, time, 60000);
    benchmark::DoNotOptimize(answer);
  }
  state.SetComplexityN(state.range(0));
}

// The same request without the answer document: the search and the range walk alone.
void BM_EntriesLookup(benchmark::State& state) {
  Archive& a = archive(static_cast<uint64_t>(state.range(0)));
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> pick(0, a.entries - 4);
  for (auto _ : state) {
    uint64_t time = kStart * 10000 + pick(random) * kEntryTicks + 5000;
    auto found = a.resource->getEntriesForTime(1, false, 0, time, 60000);
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
}

// A live request: the last three sequence groups.
void BM_LiveGroupsLookup(benchmark::State& state) {
  Archive& a = archive(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    std::string answer = resource::timeResponseForTrack(*a.resource, 1, true, 3, 0, 0);
    benchmark::DoNotOptimize(answer);
  }
  state.SetComplexityN(state.range(0));
}

// References: the same search on a bare std::map of the same size, plus the walk over the
// three entries an answer holds ...
std::map<uint64_t, uint64_t> mapOf(uint64_t entries) {
  std::map<uint64_t, uint64_t> map;
  for (uint64_t i = 0; i < entries; ++i) map.emplace(kStart * 10000 + i * kEntryTicks, i);
  return map;
}

// The map search of a 6 s request from a random point; with `answer`, a copy of it after each.
void mapSearch(benchmark::State& state, const std::string* answer) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  const auto map = mapOf(entries);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> pick(0, entries - 4);
  for (auto _ : state) {
    uint64_t time = kStart * 10000 + pick(random) * kEntryTicks + 5000;
    auto it = std::prev(map.upper_bound(time));
    uint64_t sum = 0;
    for (int i = 0; i < 3; ++i, ++it) sum += it->second;
    benchmark::DoNotOptimize(sum);
    if (answer != nullptr) {
      std::string copy = *answer;
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetComplexityN(state.range(0));
}

void BM_MapSearch(benchmark::State& state) { mapSearch(state, nullptr); }

// ... and the least a full answer costs on top: the search, then a copy of an answer text of
// the same bytes (taken once from the service's own answer for that archive).
void BM_MapSearchAnswerCopy(benchmark::State& state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  Archive& a = archive(entries);
  const std::string answer =
      resource::timeResponseForTrack(*a.resource, 1, false, 0, kStart * 10000 + entries / 2 * kEntryTicks + 5000, 60000);
  mapSearch(state, &answer);
}

// The live request's reference: the last three entries of the map and a copy of the live answer.
void BM_MapLiveAnswerCopy(benchmark::State& state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  Archive& a = archive(entries);
  const std::string answer = resource::timeResponseForTrack(*a.resource, 1, true, 3, 0, 0);
  const auto map = mapOf(entries);
  for (auto _ : state) {
    auto it = map.rbegin();
    uint64_t sum = 0;
    for (int i = 0; i < 3; ++i, ++it) sum += it->second;
    std::string copy = answer;
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(copy);
  }
  state.SetComplexityN(state.range(0));
}

// The whole archive of the track in one answer (every entry), as the service writes it ...
void BM_ArchiveAnswer(benchmark::State& state) {
  Archive& a = archive(static_cast<uint64_t>(state.range(0)));
  // Once before the clock, as a running service has answered before.
  resource::timeAnswerForTrack(*a.resource, 1, false, 0, kStart * 10000, a.entries * kEntryTicks);
  for (auto _ : state) {
    auto text = resource::timeAnswerForTrack(*a.resource, 1, false, 0, kStart * 10000, a.entries * kEntryTicks);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ... its lookup alone ...
void BM_ArchiveEntries(benchmark::State& state) {
  Archive& a = archive(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto found = a.resource->getEntriesForTime(1, false, 0, kStart * 10000, a.entries * kEntryTicks);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ... and the reference: a copy of the same answer bytes into fresh memory.
void BM_ArchiveAnswerCopy(benchmark::State& state) {
  Archive& a = archive(static_cast<uint64_t>(state.range(0)));
  const std::string answer =
      resource::timeResponseForTrack(*a.resource, 1, false, 0, kStart * 10000, a.entries * kEntryTicks);
  benchmark::DoNotOptimize(std::string(answer));
  for (auto _ : state) {
    std::string copy = answer;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Archives of many items on disk, as a running service keeps them after its cleaner has
// dropped their indexes from memory: each item holds two 5 s fragments of track 1; the init
// data also announces track 2, which is never filed.
struct ItemsOnDisk {
  std::filesystem::path dir;
  std::shared_ptr<storage::DataModelManager> models;
  std::shared_ptr<resource::StorageResource> resource;
  uint64_t items = 0;
  ~ItemsOnDisk() {
    resource.reset();
    models.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

ItemsOnDisk& itemsOnDisk(uint64_t items) {
  static std::map<uint64_t, ItemsOnDisk> stores;
  auto it = stores.find(items);
  if (it != stores.end()) return it->second;
  Logger::setMainLogFile("/dev/null", 0);
  ItemsOnDisk& d = stores[items];
  d.items = items;
  char name[] = "/tmp/chunkvault-lookup-bench-XXXXXX";
  d.dir = ::mkdtemp(name);
  d.models = std::make_shared<storage::DataModelManager>(nullptr);
  config::DataModelConfig disk;
  disk.id = "disk";
  disk.type = config::DataModelConfig::kFile;
  disk.path = d.dir.string();
  disk.limit = 0;
  d.models->configure({disk});
  d.resource = std::make_shared<resource::StorageResource>(d.models, "bench", 1u << 30, 1, 0, "disk");
  d.resource->acceptSource(1);
  for (uint16_t track : {1, 2}) {
    ::resource::Fragment init;
    init.rid = "bench";
    init.trackId = track;
    init.syncTime = kStart * 10000;
    init.data = std::make_shared<std::vector<uint8_t>>(1, 0x47);
    d.resource->prepareEntry(init);
    d.resource->addStreamsItem(init);
  }
  auto payload = std::make_shared<std::vector<uint8_t>>(16, 0);
  for (uint64_t i = 0; i < 2 * items; ++i) {
    ::resource::Fragment f;
    f.rid = "bench";
    f.trackId = 1;
    f.sessionId = 1;
    f.sequenceNum = static_cast<uint32_t>(i / 2 + 1);
    f.syncTime = (kStart + 5 * i) * 10000;
    f.fragmentTime = f.syncTime;
    f.duration = 50000;
    f.data = payload;
    d.resource->prepareEntry(f);
    d.resource->addEntry(f);
  }
  for (const auto& item : d.resource->items()) {
    if (item != d.resource->newestItem()) item->unloadIndex();
  }
  return d;
}

// A time in a random item, the same series of times for both sides.
uint64_t timeInItem(std::mt19937_64& random, uint64_t items) {
  return (kStart + 10 * std::uniform_int_distribution<uint64_t>(0, items - 1)(random) + 7) * 10000;
}

// 6 s of one track from a time in a random item.
void lookupOverItems(benchmark::State& state, uint32_t track) {
  ItemsOnDisk& d = itemsOnDisk(static_cast<uint64_t>(state.range(0)));
  std::mt19937_64 random(7);
  for (auto _ : state) {
    auto found = d.resource->getEntriesForTime(track, false, 0, timeInItem(random, d.items), 60000);
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
}

// The announced track that has no entries ...
void BM_AbsentTrackLookup(benchmark::State& state) { lookupOverItems(state, 2); }

// ... and the reference: the same request of the filed track.
void BM_FiledTrackOverItems(benchmark::State& state) { lookupOverItems(state, 1); }

BENCHMARK(BM_ArchiveAnswer)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ArchiveEntries)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ArchiveAnswerCopy)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TimeLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_EntriesLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_LiveGroupsLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_MapSearch)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_MapSearchAnswerCopy)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_MapLiveAnswerCopy)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();
BENCHMARK(BM_AbsentTrackLookup)->Arg(100)->Arg(1000);
BENCHMARK(BM_FiledTrackOverItems)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace chunkvault

BENCHMARK_MAIN();

