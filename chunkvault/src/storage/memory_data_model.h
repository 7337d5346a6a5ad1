#pragma once
// The "memory" data model: fragment payloads in process memory, numbered per (item, track)
// in append order; the number is the "offset" readFragment takes. Keeps no init segments and
// no index records, so nothing of it survives a restart. The limit (bytes, 0: none) is only
// reported through isOverCapacity; writes past it succeed.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunkvault/src/storage/data_model.h"

namespace chunkvault::storage {

struct ResourceData {
  std::mutex mutex;
  // item time -> track -> chunk number -> payload
  std::unordered_map<uint64_t,
                     std::unordered_map<uint32_t, std::unordered_map<uint64_t, std::shared_ptr<std::vector<uint8_t>>>>>
      items;
};

class MemoryDataModel : public DataModel {
 public:
  MemoryDataModel(const std::string& name, int64_t limit);
  ~MemoryDataModel() override;

  bool isGood() const override { return true; }
  bool isOverCapacity() const override;
  bool getSpace(uint64_t& total, uint64_t& used) const override;
  std::string type() const override { return "memory"; }
  std::string path() const override { return {}; }
  bool keepsIndex() const override { return false; }
  std::set<std::string> selectResourceNames() override { return {}; }
  SyncTimeSets selectResourceEntries(const std::string&) override { return {}; }
  TrackBytes loadInitFragmentsForSyncTime(const std::string&, uint64_t) const override { return {}; }
  TrackBytes loadStreamsIndexesForSyncTime(const std::string&, uint64_t) const override { return {}; }
  bool writeInit(const std::string&, uint64_t, uint32_t, const Bytes&) override { return true; }
  bool readFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset, uint32_t size,
                    Bytes& out) override;
  int64_t appendFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) override;
  int64_t appendIndex(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) override;
  bool removeInits(const std::string&, uint64_t) override { return true; }
  bool removeFragments(const std::string& rid, uint64_t syncTime) override;
  int64_t fragmentStoreSize(const std::string&, uint64_t, uint32_t) const override { return -1; }

  int64_t limit() const { return byteLimit.load(); }
  // A reload that changes the configured limit keeps the content; the cleaner trims it
  // to a lower limit from the oldest items. A negative value means no limit.
  void setLimit(int64_t limit);
  // Payload bytes held.
  uint64_t storedBytes() const;

 private:
  std::shared_ptr<ResourceData> data(const std::string& rid) const;

  struct Store {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ResourceData>> resources;
  };
  std::unique_ptr<Store> store;
  std::atomic<int64_t> byteLimit{0};
};

}  // namespace chunkvault::storage
