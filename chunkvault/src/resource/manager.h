#pragma once
// chunkvault's table of stored resources by resource id: made from the configuration,
// on demand for pushed content and at start-up for what the data models hold. Runs the
// "cleaner" thread, which every 20 s deletes content older than each resource's depth,
// frees space in data models over capacity and unloads the index of idle items.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "common/statistics/statistics_api.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/resource/clock.h"
#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/storage/fragment_filing.h"

namespace chunkvault::storage {
class DataModelManager;
}  // namespace chunkvault::storage

namespace chunkvault::resource {

class ResourceManager : public storage::FragmentFiling {
 public:
  // Settings of a resource made on demand when no resource "default" is configured.
  static constexpr uint64_t kDefaultDepth = 3600;
  // A depth without bound: the cleaner deletes nothing of the resource by age.
  static constexpr uint64_t kNoDepthBound = UINT64_MAX;
  static constexpr uint64_t kDefaultFileLimit = 600;
  static constexpr int32_t kDefaultLiveFragments = 20;
  static constexpr int kCleanerPeriodSeconds = 20;
  static constexpr int kCapacityAttempts = 10;

  // startCleaner false leaves the thread out; tests then run cycles by hand.
  ResourceManager(std::shared_ptr<storage::DataModelManager> dataModels,
                  std::shared_ptr<statistics::StatisticsApi> statistics,
                  std::shared_ptr<Clock> clock = systemClock(), bool startCleaner = true);
  ~ResourceManager() override;

  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Makes or updates the resources of the records. A kept id (a resource whose entry was left
  // out) keeps a resource it names as it runs; one that does not run yet takes the settings of
  // a resource made on demand but keeps all it stores (no depth bound), so that an entry
  // written wrong never empties an archive.
  bool configure(const std::list<config::StorageResourceConfig>& resources,
                 uint32_t indexOptimizeDelay, bool reload, const std::set<std::string>& kept = {});
  std::map<std::string, ResourcePtr> list() const;
  // The "/list" answer: every resource but "default" that is not blocked and holds an item,
  // in rid order.
  std::string listAnswer() const;
  ResourcePtr getOrCreate(const std::string& rid);
  ResourcePtr find(const std::string& rid) const;
  StreamEntries getEntriesForTime(const std::string& rid, uint16_t track, bool roundSequence,
                                  uint32_t roundCount, uint64_t time, uint64_t duration,
                                  DataList* data = nullptr);

  // The push receiver's filing (storage::FragmentFiling).
  int64_t currentSource(const std::string& rid) const override;
  uint32_t fileFragment(int64_t clientId, ::resource::Fragment& fragment) override;
  void releaseSource(int64_t clientId) override;

  // Start-up indexing: every rid each data model holds gets its resource, indexed from
  // that model. Runs on the caller's thread.
  void indexDataModels();

  static std::string formatTime(int64_t seconds);
  void collectStatistics(boost::property_tree::ptree& tree) const;

  // One cleaner cycle (depth, capacity and index passes) on the caller's thread.
  void runCleanerCycleOnce();
  // Makes the cleaner thread run a cycle now instead of at the end of its wait. A data
  // model out of space calls it, and so does a reload.
  void wakeCleaner();

 private:
  void cleanerMain_(std::stop_token stop);
  void depthPass(const std::map<std::string, ResourcePtr>& snapshot, uint64_t now);
  void capacityPass(const std::map<std::string, ResourcePtr>& snapshot);
  void indexPass(const std::map<std::string, ResourcePtr>& snapshot, int64_t now);

  std::map<std::string, ResourcePtr> resources_;
  mutable std::shared_mutex lock_;
  // Set by wakeCleaner, taken by the cleaner thread.
  std::mutex wakeMutex_;
  std::condition_variable_any wakeCondition_;
  bool wake_ = false;
  std::shared_ptr<storage::DataModelManager> dataModels_;
  std::shared_ptr<statistics::StatisticsApi> statistics_;
  std::atomic<uint32_t> indexOptimizeDelay_{0};
  std::shared_ptr<Clock> clock_;
  std::jthread cleaner_;  // declared last: stopped before the members it reads go
};

}  // namespace chunkvault::resource
